/* Exports the first names of the swscale table, then stops. */
void* sws_alloc_context(void) { return 0; }
int sws_init_context(void* c, void* a, void* b) { (void)c; (void)a; (void)b; return -1; }
