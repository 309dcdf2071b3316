/* A decoded picture as planes and line sizes. Plain C: frame-hook modules
   receive it, so its layout is part of their interface. */
#ifndef MEDIACORE_PICTURE_H
#define MEDIACORE_PICTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AV_PICTURE_PLANES 8

typedef struct TAVPicture {
  uint8_t* data[AV_PICTURE_PLANES];
  int linesize[AV_PICTURE_PLANES]; /* bytes per row of each plane */
} TAVPicture;

typedef TAVPicture* PAVPicture;

#ifdef __cplusplus
}
#endif

#endif
