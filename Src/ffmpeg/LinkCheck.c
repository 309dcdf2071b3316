/* Empty: the link of this shared object checks mediacore for unresolved symbols. */
