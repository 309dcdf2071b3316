/* A frame-hook module for the tests, built in variants that leave out entry
   points or fail. Process appends the tag given as the first argument ('-'
   without a context) to the text the picture's first plane holds, so a test
   reads the order of calls from the picture. */
#include <stdlib.h>
#include <string.h>

#include "engine/FrameHookModule.h"

typedef struct HookContext {
  char tag;
} HookContext;

static int configureCalls, releaseCalls, lastArgc, lastIndex;
static int lastWidth, lastHeight, lastPixFmt;
static int64_t lastPts;

int TestConfigureCalls(void) { return configureCalls; }
int TestReleaseCalls(void) { return releaseCalls; }
void TestLastConfigure(int* argc, int* index)
{
  *argc = lastArgc;
  *index = lastIndex;
}
void TestLastProcess(int* pixFmt, int* width, int* height, int64_t* pts)
{
  *pixFmt = lastPixFmt;
  *width = lastWidth;
  *height = lastHeight;
  *pts = lastPts;
}

#ifndef HOOK_NO_CONFIGURE
int Configure(void** ctxp, int argc, char* argv[], int index)
{
  __atomic_add_fetch(&configureCalls, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&lastArgc, argc, __ATOMIC_SEQ_CST);
  __atomic_store_n(&lastIndex, index, __ATOMIC_SEQ_CST);
#ifdef HOOK_FAIL_CONFIGURE
  (void)ctxp;
  (void)argv;
  return 1;
#else
#ifdef HOOK_NO_RELEASE
  /* Nothing would free an allocated context. */
  static HookContext pool[64];
  HookContext* context = &pool[__atomic_fetch_add(&configureCalls, 0, __ATOMIC_SEQ_CST) % 64];
#else
  HookContext* context = malloc(sizeof *context);
  if (!context)
    return 1;
#endif
  context->tag = argc > 1 ? argv[1][0] : '?';
  *ctxp = context;
  return 0;
#endif
}
#endif

#ifndef HOOK_NO_PROCESS
void Process(void* ctx, TAVPicture* picture, enum AVPixelFormat pixFmt, int width, int height,
             int64_t pts)
{
  char* text = (char*)picture->data[0];
  size_t n = strlen(text);
  text[n] = ctx ? ((HookContext*)ctx)->tag : '-';
  text[n + 1] = 0;
  lastPixFmt = pixFmt;
  lastWidth = width;
  lastHeight = height;
  lastPts = pts;
}
#endif

#ifndef HOOK_NO_RELEASE
void Release(void* ctx)
{
  __atomic_add_fetch(&releaseCalls, 1, __ATOMIC_SEQ_CST);
  free(ctx);
}
#endif
