/* The interface of a frame-hook module: a shared object that exports some of
   "Configure", "Process" and "Release" with C linkage. "Process" is required;
   "Configure" is required when the module is given arguments. */
#ifndef MEDIACORE_FRAMEHOOKMODULE_H
#define MEDIACORE_FRAMEHOOKMODULE_H

#include <stdint.h>

#include <libavutil/pixfmt.h>

#include "picture/Picture.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per use of the module in a chain. argv[0] is the module's file
   name, argv[1..argc-1] its arguments; lastIndex is argc - 1 (modules written
   for the three-argument form may leave it out). The module may store its
   own context in *ctxp. Returns 0 on success. */
typedef int (*TFrameHookConfigureFn)(void** ctxp, int argc, char* argv[], int lastIndex);

/* Called for every picture, which the module may change in place; pts is in
   microseconds. */
typedef void (*TFrameHookProcessFn)(void* ctx, TAVPicture* picture, enum AVPixelFormat pixFmt,
                                    int width, int height, int64_t pts);

/* Called once when the chain is released. */
typedef void (*TFrameHookReleaseFn)(void* ctx);

/* What a module defines. */
int Configure(void** ctxp, int argc, char* argv[], int lastIndex);
void Process(void* ctx, TAVPicture* picture, enum AVPixelFormat pixFmt, int width, int height,
             int64_t pts);
void Release(void* ctx);

#ifdef __cplusplus
}
#endif

#endif
