// The video output path: input-side hooks and deinterlacing before the
// graph; after it, frame-rate sync, output hooks, preview, encode and write.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "engine/OutputPaths.h"
#include "engine/Previewer.h"
#include "engine/TranscodeInit.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/MyUtilStubs.h"
#include "picture/Deinterlace.h"

// A nonnegative method is used as given. Otherwise the muxer's flags choose it: a muxer without
// AVFMT_VARIABLE_FPS gets 1 (constant rate), one that keeps no timestamps gets 0, and any other
// gets 2 (variable rate).
int ResolveVideoSyncMethod(int method, int muxerFlags)
{
  if (method >= 0)
    return method;
  if (!(muxerFlags & AVFMT_VARIABLE_FPS))
    return 1;
  return (muxerFlags & AVFMT_NOTIMESTAMPS) ? 0 : 2;
}

// Method 0 only moves the output tick to the input time, rounded. The other methods compare the
// input time plus this frame's duration with the next output tick. Frames keeps the default of
// TVideoSyncDecision wherever no branch sets it.
TVideoSyncDecision DecideVideoSync(int method, double syncIpts, int64_t syncOpts, double duration,
                                   double dropBelow)
{
  TVideoSyncDecision d;
  d.SyncOpts = syncOpts;
  if (method == 0) {
    d.SyncOpts = int64_t(std::nearbyint(syncIpts));
    return d;
  }
  // The lead of the input over the output, in ticks. Example: syncIpts 10.0, syncOpts 9, duration
  // 1 gives vdelta 2.0.
  const double vdelta = syncIpts - double(syncOpts) + duration;
  // This drop comes before any method-specific rule, so a frame far enough behind is dropped at
  // either rate.
  if (vdelta < dropBelow) {
    d.Frames = 0;
  } else if (method == 2) {
    // At a variable rate a frame more than 0.6 tick behind is dropped. One more than 0.6 ahead
    // moves the output clock up to it instead of being duplicated. With vdelta 2.0, SyncOpts
    // becomes 10.
    if (vdelta <= -0.6)
      d.Frames = 0;
    else if (vdelta > 0.6)
      d.SyncOpts = int64_t(std::nearbyint(syncIpts));
  } else if (vdelta > 1.1) {
    // At a constant rate a lead above 1.1 ticks is filled with repeats. With vdelta 2.0 this gives
    // 2 frames, one of them a duplicate.
    d.Frames = int(std::nearbyint(vdelta));
  }
  return d;
}

namespace {

// Only pointers and line sizes are taken, for at most as many planes as both types hold. The
// result points into the frame's own buffers and is valid only while the frame keeps them.
TAVPicture PictureOf(AVFrame* frame)
{
  TAVPicture p{};
  for (int i = 0; i < AV_NUM_DATA_POINTERS && i < AV_PICTURE_PLANES; ++i) {
    p.data[i] = frame->data[i];
    p.linesize[i] = frame->linesize[i];
  }
  return p;
}

// Gives dst a picture of its own from pool (remade for another size), so a
// picture the graph or the encoder still holds is never written to.
bool PoolPicture(TBufferPoolPtr& pool, int& poolSize, AVFrame* dst, AVPixelFormat fmt, int width, int height)
{
  // dst is emptied first, so it never mixes a buffer it held before with the new one.
  av::av_frame_unref(dst);
  const int size = av::av_image_get_buffer_size(fmt, width, height, 32);
  if (size <= 0)
    return false;
  // The pool is remade only when the picture size changes. When the remake fails, poolSize returns
  // to 0, so the next call tries again.
  if (!pool || poolSize != size) {
    pool.reset(av::av_buffer_pool_init(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE, nullptr));
    poolSize = pool ? size : 0;
    if (!pool)
      return false;
  }
  dst->buf[0] = av::av_buffer_pool_get(pool.get());
  if (!dst->buf[0])
    return false;
  // The layout uses the same 32-byte alignment as the size computed above. On failure the buffer
  // goes back to the pool through the unref.
  if (av::av_image_fill_arrays(dst->data, dst->linesize, dst->buf[0]->data, fmt, width, height, 32) < 0) {
    av::av_frame_unref(dst);
    return false;
  }
  dst->extended_data = dst->data;
  dst->format = fmt;
  dst->width = width;
  dst->height = height;
  return true;
}

// A black picture of the encoder's size and format; null when it cannot be made.
TFramePtr BlackPicture(const AVCodecContext* enc)
{
  // A picture is full range when the encoder says so or its format name begins with "yuvj". That
  // makes black 0 rather than 16 in luma.
  TFramePtr frame(av::av_frame_alloc());
  if (!frame)
    return nullptr;
  frame->format = enc->pix_fmt;
  frame->width = enc->width;
  frame->height = enc->height;
  frame->sample_aspect_ratio = enc->sample_aspect_ratio;
  if (av::av_frame_get_buffer(frame.get(), 0) < 0)
    return nullptr;
  const char* name = av::av_get_pix_fmt_name(enc->pix_fmt);
  const bool fullRange = enc->color_range == AVCOL_RANGE_JPEG || (name && std::strncmp(name, "yuvj", 4) == 0);
  ptrdiff_t linesize[4] = {};
  // The frame's int line sizes are widened, because av_image_fill_black takes ptrdiff_t strides.
  for (int i = 0; i < 4; ++i)
    linesize[i] = frame->linesize[i];
  if (av::av_image_fill_black(frame->data, linesize, enc->pix_fmt, fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG,
                              enc->width, enc->height) < 0)
    return nullptr;
  return frame;
}

// Size and format come from src; dst must already hold a picture at least that large in the same
// format.
void CopyPicture(AVFrame* dst, const AVFrame* src)
{
  av::av_image_copy(dst->data, dst->linesize, const_cast<const uint8_t**>(src->data), src->linesize,
                    AVPixelFormat(src->format), src->width, src->height);
}

// One input frame in encoder ticks of encTick seconds; 0 when the stream's
// start is unknown.
double FrameDurationInTicks(const TInputStream& ist, double encTick)
{
  // The longest of the stream tick, the decoder tick and one frame at the average rate is taken.
  // Example: time base 1/90000, average rate 25, encTick 1/25 gives 0.04 s, that is 1.0 tick.
  if (!ist.st || ist.st->start_time == AV_NOPTS_VALUE)
    return 0;
  double duration = av_q2d(ist.st->time_base);
  if (ist.dec_ctx && ist.dec_ctx->time_base.num > 0 && ist.dec_ctx->time_base.den > 0)
    duration = std::max(duration, av_q2d(ist.dec_ctx->time_base));
  if (ist.st->avg_frame_rate.num != 0 && ist.st->avg_frame_rate.den != 0)
    duration = std::max(duration, 1 / av_q2d(ist.st->avg_frame_rate));
  return duration / encTick;
}

// Join mode: the segment's latest picture, to fill its end with.
void HoldSegmentPicture(TSharedEncoder& shared, const AVFrame* frame)
{
  // The held reference replaces the previous one. Each call therefore keeps only the newest
  // picture of the segment.
  AVFrame* held = EnsureFrame(shared.held_picture);
  if (!held)
    throw FFmpegException("Video encoding failed");
  av::av_frame_unref(held);
  if (av::av_frame_ref(held, frame) < 0)
    throw FFmpegException("Video encoding failed");
}

}  // namespace

// The note appears only the first time, while FSameQuantLogged stays set.
void TCustomFFmpeg::LogSameQuantOnce()
{
  if (FSameQuantLogged)
    return;
  FSameQuantLogged = true;
  GlobalLogger()->Log(this, llVerbose,
                      "-sameq: decoders report no picture quality; encoding at the given bit rate instead");
}

// The picture is converted to the converter's bitmap and handed to event. When the handler leaves
// update set, the bitmap goes back into the picture. converted reports whether the bitmap still
// shows the picture, so the post hooks can skip a second conversion. When stop is set, by the
// handler or by a failed conversion, event is cleared and is not called again.
void TCustomFFmpeg::DoVideoHook(TVideoHookEvent& event, TFormatConverter& converter, TAVPicture* picture,
                                AVPixelFormat pixFmt, int width, int height, int frameNumber, int64_t pts,
                                bool& converted)
{
  bool ok = converter.PictureToRGB(picture, pixFmt, width, height, true);
  converted = ok;
  bool stop = false;
  if (!ok) {
    GlobalLogger()->Log(this, llError, converter.LastErrMsg());
    stop = true;
  } else {
    bool update = true;
    try {
      event(this, converter.Bitmap(), frameNumber, pts, update, stop);
    } catch (const Exception& e) {
      GlobalLogger()->Log(this, llError, std::string("Error occurs VideoHook event: ") + e.what());
      update = false;
    }
    if (update) {
      converter.BitmapToRGB();
      if (converter.RGBPictureRef() == converter.RGBPicture() &&
          !converter.RGBToPicture(picture, pixFmt, width, height)) {
        GlobalLogger()->Log(this, llError, converter.LastErrMsg());
        stop = true;
      }
    } else {
      // If the hook may have drawn on the bitmap without this being written back, the post hooks
      // must not take the bitmap as the picture.
      bool empty;
      {
        std::lock_guard<platform::RecursiveMutex> guard(PostHookLock());
        empty = FPostHooks == TPostHooks();
      }
      if (!empty)
        converted = false;  // the bitmap may no longer match the picture
    }
  }
  if (stop)
    event = nullptr;
}

void TCustomFFmpeg::pre_process_video_frame(TInputStream& ist, AVFrame*& frame)
{
  // The frame count advances for every decoded picture, also when no input hook or deinterlacing
  // runs.
  ++ist.frame_number;
  const int64_t pts = ist.pts;
  if (!Fdo_deinterlace && !FOnInputFrameHook && !FOnInputVideoHook && !Fusing_vhook)
    return;
  const AVPixelFormat fmt = AVPixelFormat(frame->format);
  const int width = frame->width;
  const int height = frame->height;
  // Hooks work on a pooled copy, so the decoder's frame is never written to. When the copy cannot
  // be made, the frame passes through unhooked.
  AVFrame* own = EnsureFrame(FInputHookFrame);
  if (!own || !PoolPicture(FInputPicturePool, FInputPictureBufSize, own, fmt, width, height)) {
    GlobalLogger()->Log(this, llError, "hook buf malloc error in pre_process_video_frame().");
    return;
  }
  av::av_frame_copy_props(own, frame);
  bool copied = false;
  // A successful deinterlace fills the copy itself; otherwise a plain copy is made.
  if (Fdo_deinterlace) {
    if (DeinterlacePicture(own->data, own->linesize, frame->data, frame->linesize, fmt, width, height) >= 0)
      copied = true;
    else
      GlobalLogger()->Log(this, llWarning, "Deinterlacing failed.");
  }
  if (!copied)
    CopyPicture(own, frame);
  TAVPicture pic = PictureOf(own);
  if (FOnInputFrameHook)
    FOnInputFrameHook(this, &pic, fmt, ist.frame_number, width, height, pts);
  if (FOnInputVideoHook) {
    bool converted = false;
    DoVideoHook(FOnInputVideoHook, *FInputVideoHook, &pic, fmt, width, height, ist.frame_number, pts, converted);
  } else if (Fusing_vhook) {
    FrameHookProcess(FFirstHook, &pic, fmt, width, height, pts);
  }
  // From here the caller's frame is the copy, owned through FInputHookFrame and reused on the next
  // call.
  frame = own;
}

// Without an output video hook, converted is false, so the post hooks convert the picture
// themselves. The frame hook runs after the video hook and so sees its changes.
void TCustomFFmpeg::DoOutputHooks(AVFrame* picture, int frameNumber, int64_t pts, bool& converted)
{
  const AVPixelFormat fmt = AVPixelFormat(picture->format);
  TAVPicture pic = PictureOf(picture);
  if (FOnOutputVideoHook)
    DoVideoHook(FOnOutputVideoHook, *FOutputVideoHook.Converter, &pic, fmt, picture->width, picture->height,
                frameNumber, pts, converted);
  else
    converted = false;
  if (FOnOutputFrameHook)
    FOnOutputFrameHook(this, &pic, fmt, frameNumber, picture->width, picture->height, pts);
}

// An output picture on its way to the post hooks.
struct TCustomFFmpeg::TPostPicture {
  // This points at planes of the output frame and is valid only during one DoPostHooks call.
  TAVPicture* picture;
  AVPixelFormat pixFmt;
  int width;
  int height;
  int frameNumber;
  int64_t pts;
  bool ready;  // the converter's bitmap shows it already
};

void TCustomFFmpeg::DoPostHooks(TAVPicture* picture, AVPixelFormat pixFmt, int width, int height,
                                int frameNumber, int64_t pts, bool converted)
{
  // The hooks are read and written back under the lock, but the lock is not
  // held while the main thread paints: a SetPostHooks there must not wait on us.
  TPostHooks hooks;
  bool changed;
  {
    std::lock_guard<platform::RecursiveMutex> guard(PostHookLock());
    hooks = FPostHooks;
    changed = FPostHooksChanged;
  }
  // This snapshot lets MergeBackPostHooks tell the hooks that failed here from changes made on
  // other threads meanwhile.
  const TPostHooks before = hooks;
  // A change of hooks since the last merge makes the earlier conversion unreliable, so the picture
  // is converted again.
  const TPostPicture post{picture, pixFmt, width, height, frameNumber, pts, converted && !changed};
  // A bitmap hook, when set, takes the place of the preview window for this picture. A failed hook
  // is dropped from the local set.
  if (hooks.Has(phBitmap) && FOnPreviewBitmap && PreviewDue() && !SendPreviewBitmap(post))
    hooks = hooks.Without(phBitmap);
  // The window is ours while it paints, so a SetPostHooks meanwhile cannot
  // free it under the paint.
  std::unique_ptr<TPreviewer> previewer;
  if (!(hooks.Has(phBitmap) && FOnPreviewBitmap) && hooks.Has(phPreview) && PreviewDue() &&
      !PaintPreview(post, previewer))
    hooks = hooks.Without(phPreview);
  MergeBackPostHooks(before, hooks, previewer);
  // A window no longer wanted is freed here, outside the lock (its
  // destructor hands the window to the main thread).
  previewer.reset();
}

// Previews are throttled: the first call, and any call more than PreviewInterval microseconds
// after the last preview, is due. The time is kept in preview_cur_time and becomes
// preview_last_time only when a preview is actually sent or painted.
bool TCustomFFmpeg::PreviewDue()
{
  TPostHookContext& ctx = FOutputVideoHook;
  const int64_t now = av::av_gettime_relative();
  ctx.preview_cur_time = now;
  return ctx.preview_last_time == 0 || now - ctx.preview_last_time > PreviewInterval;
}

bool TCustomFFmpeg::PostHookBitmap(const TPostPicture& post)
{
  TFormatConverter& conv = *FOutputVideoHook.Converter;
  // A bitmap that already shows the picture is reused without converting again.
  const bool ok = post.ready || conv.PictureToRGB(post.picture, post.pixFmt, post.width, post.height, true);
  if (!ok)
    GlobalLogger()->Log(this, llError, conv.LastErrMsg());
  return ok;
}

bool TCustomFFmpeg::SendPreviewBitmap(const TPostPicture& post)
{
  TPostHookContext& ctx = FOutputVideoHook;
  const bool ok = PostHookBitmap(post);
  if (ok)
    FOnPreviewBitmap(this, ctx.Converter->Bitmap(), post.frameNumber, post.pts);
  // The time is taken even after a failure; the hook is dropped in that case anyway.
  ctx.preview_last_time = ctx.preview_cur_time;
  return ok;
}

bool TCustomFFmpeg::PaintPreview(const TPostPicture& post, std::unique_ptr<TPreviewer>& previewer)
{
  TPostHookContext& ctx = FOutputVideoHook;
  bool ok = PostHookBitmap(post);
  if (ok) {
    {
      std::lock_guard<platform::RecursiveMutex> guard(PostHookLock());
      // The window is taken out of the context under the lock. It is made anew when there is none.
      previewer = std::move(ctx.Previewer);
    }
    if (!previewer)
      previewer = std::make_unique<TPreviewer>();
    ok = previewer->PaintFrame(&ctx.Converter->Bitmap(), post.frameNumber, post.pts);
  }
  ctx.preview_last_time = ctx.preview_cur_time;
  return ok;
}

// The merge starts from the live hooks, so a SetPostHooks made during the paint survives. Only
// hooks that failed here are removed. The changed flag is cleared only when nobody touched the
// hooks meanwhile.
void TCustomFFmpeg::MergeBackPostHooks(TPostHooks before, TPostHooks hooks, std::unique_ptr<TPreviewer>& previewer)
{
  TPostHookContext& ctx = FOutputVideoHook;
  std::lock_guard<platform::RecursiveMutex> guard(PostHookLock());
  TPostHooks merged = FPostHooks;
  if (before.Has(phBitmap) && !hooks.Has(phBitmap))
    merged = merged.Without(phBitmap);
  if (before.Has(phPreview) && !hooks.Has(phPreview))
    merged = merged.Without(phPreview);
  const bool untouched = FPostHooks == before;
  ApplyPostHooks(merged);
  if (untouched)
    FPostHooksChanged = false;
  // The window goes back into the context only if the preview is still wanted and no other window
  // was set meanwhile. Otherwise the caller frees it outside the lock.
  if (previewer && merged.Has(phPreview) && !ctx.Previewer)
    ctx.Previewer = std::move(previewer);
}

void TCustomFFmpeg::DoVideoOut(TOutputStream& ost, TInputStream& ist, AVFrame* frame)
{
  // The count comes first, since it moves sync_opts, which the encoded frames' timestamps start
  // from.
  const int64_t n = VideoSyncFrames(ost, ist, frame);
  // The picture is held even when it is dropped (n = 0), so a segment's end is still filled with
  // its latest picture.
  if (FJoinMode)
    HoldSegmentPicture(*ost.shared, frame);
  const float quality = Fsame_quant ? float(frame->quality) : float(ost.shared->enc_ctx->global_quality);
  const int frameSize = EncodeVideoFrames(ost, frame, n, quality);
  if (!Fvstats_filename.empty() && frameSize != 0)
    WriteVideoStats(ost, frameSize);
}

int64_t TCustomFFmpeg::VideoSyncFrames(TOutputStream& ost, const TInputStream& ist, const AVFrame* frame)
{
  const AVCodecContext* enc = ost.shared->enc_ctx.get();
  const TOutputFile& of = Foutput_files[ost.file_index];
  const AVFormatContext* oc = of.ctx;
  const double encTick = av_q2d(enc->time_base);
  double duration = FrameDurationInTicks(ist, encTick);
  const TInputStream* syncIst = ost.sync_ist ? ost.sync_ist : &ist;
  const int64_t ptsUs = frame->pts != AV_NOPTS_VALUE ? frame->pts : syncIst->pts;
  // This is the output time in encoder ticks from the output's start. Example: pts 2,040,000 µs,
  // start 0, tick 1/25 gives 51.0.
  const double syncIpts = (double(ptsUs - of.start_time) / 1000000.0) / encTick;

  int method = ResolveVideoSyncMethod(Fvideo_sync_method, oc && oc->oformat ? oc->oformat->flags : 0);
  double dropBelow = VideoSyncDropBelow;
  // A segment's first picture is shown from the segment's start on, so a
  // picture later than the sound is held back to it. At a variable rate one
  // less than a frame late is shown from there once: the part of a frame
  // between two segments is no picture of its own.
  const bool segmentStart = FJoinMode && !ost.shared->held_picture;
  bool once = false;
  if (FJoinMode) {
    dropBelow = method == 1 ? JoinConstantRateDropBelow : JoinVideoSyncDropBelow;
    if (duration <= 0)
      duration = 1;  // a picture of unknown length lasts one output frame
    if (segmentStart && method == 2) {
      method = 1;
      // Example: segment start 2.0 s, picture at 2.02 s, tick 1/25 gives 0.5 ticks late, which is
      // below 1, so once is set.
      once = syncIpts - (double(of.segment_start - of.start_time) / 1000000.0) / encTick < 1;
    }
  }
  TVideoSyncDecision d = DecideVideoSync(method, syncIpts, ost.sync_opts, duration, dropBelow);
  // A segment's first picture always yields exactly one frame when once is set, and at least one
  // otherwise.
  if (segmentStart && method != 0 && (d.Frames == 0 || once))
    d.Frames = 1;
  ost.sync_opts = d.SyncOpts;
  // Method 0 never drops or repeats, so nothing is counted for it.
  if (method != 0)
    CountDupOrDrop(d.Frames);
  return d.Frames;
}

// Zero frames is one drop; n frames are n - 1 duplicates. Example: 3 frames count 2 duplicates.
void TCustomFFmpeg::CountDupOrDrop(int64_t AFrames)
{
  if (AFrames == 0) {
    ++Fnb_frames_drop;
    FShowDupOrDrop = true;
    GlobalLogger()->Log(this, llVerbose, "*** drop!");
  } else if (AFrames > 1) {
    Fnb_frames_dup += int(AFrames - 1);
    FShowDupOrDrop = true;
    GlobalLogger()->LogFmt(this, llVerbose, "*** %d dup!", int(AFrames - 1));
  }
}

int TCustomFFmpeg::EncodeVideoFrames(TOutputStream& ost, AVFrame* frame, int64_t count, float quality)
{
  const AVCodecContext* enc = ost.shared->enc_ctx.get();
  // The count is cut to what -frames still allows. It can reach 0 or less, and then nothing is
  // encoded.
  count = std::min<int64_t>(count, ost.max_frames - ost.frame_number);
  const bool hooked = FOnOutputVideoHook || FOnOutputFrameHook;
  int frameSize = 0;
  for (int64_t i = 0; i < count; ++i) {
    // A broken run stops repeating, except while the run is ending.
    if (FBroken && !FEnding)
      break;
    if (i > 0)
      PassPauseGate();
    const int F = ost.frame_number + 1;
    bool converted = false;
    const bool own = MakeOutputPicture(ost, frame, quality, hooked);
    AVFrame* big = FOutputHookFrame.get();
    // The picture's pts, set from sync_opts, is turned from encoder ticks into microseconds for
    // the hooks.
    const int64_t T = av::av_rescale_q(big->pts, enc->time_base, AVRational{1, 1000000});
    // Output hooks run only on a copy of our own. When no copy could be made, the shared picture
    // passes unhooked.
    if (own)
      DoOutputHooks(big, F, T, converted);
    bool anyPost;
    {
      std::lock_guard<platform::RecursiveMutex> guard(PostHookLock());
      anyPost = !(FPostHooks == TPostHooks());
    }
    if (anyPost) {
      TAVPicture pic = PictureOf(big);
      DoPostHooks(&pic, AVPixelFormat(big->format), big->width, big->height, F, T, converted);
    }
    const int64_t sizeBefore = Fvideo_size;
    EncodeAndWrite(&ost, big);
    av::av_frame_unref(big);
    // Only the last frame's size is returned, which is the one the statistics line reports.
    frameSize = int(Fvideo_size - sizeBefore);
    ++ost.sync_opts;
    ++ost.frame_number;
  }
  return frameSize;
}

bool TCustomFFmpeg::MakeOutputPicture(TOutputStream& ost, const AVFrame* frame, float quality, bool AHooked)
{
  const TSharedEncoder& shared = *ost.shared;
  AVFrame* big = EnsureFrame(FOutputHookFrame);
  if (!big)
    RaiseError("Video encoding failed");
  av::av_frame_unref(big);
  // Each output frame is made afresh from the graph's picture, so every
  // duplicate sees the hooks anew and no held buffer is written to.
  bool own = false;
  if (AHooked) {
    own = PoolPicture(FOutputPicturePool, FOutputPictureBufSize, big, AVPixelFormat(frame->format), frame->width,
                      frame->height);
    if (own) {
      CopyPicture(big, frame);
      av::av_frame_copy_props(big, frame);
    } else {
      GlobalLogger()->Log(this, llError, "hook buf malloc error.");
    }
  }
  if (!own && av::av_frame_ref(big, frame) < 0)
    RaiseError("Video encoding failed");
  // The field order is set only for interlaced coding. -1 follows the input picture.
  if (shared.enc_ctx->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME))
    big->top_field_first = ost.top_field_first == -1 ? frame->top_field_first : (ost.top_field_first ? 1 : 0);
  big->quality = int(quality);
  big->pict_type = AV_PICTURE_TYPE_NONE;
  big->pts = ost.sync_opts;
  // The initialisation turned the forced times into encoder ticks.
  const std::vector<int64_t>& kf = shared.forced_kf_pts;
  // All forced times up to this pts are consumed at once. Example: forced {50, 52} and pts 53 make
  // one key frame and move the index to 2.
  if (ost.forced_kf_index < int(kf.size()) && big->pts >= kf[size_t(ost.forced_kf_index)]) {
    big->pict_type = AV_PICTURE_TYPE_I;
    while (ost.forced_kf_index < int(kf.size()) && big->pts >= kf[size_t(ost.forced_kf_index)])
      ++ost.forced_kf_index;
  }
  return own;
}

void TCustomFFmpeg::FillPictureToEnd(TOutputStream& ost, int64_t endUs, bool AFileEnd)
{
  TSharedEncoder& shared = *ost.shared;
  const AVCodecContext* enc = shared.enc_ctx.get();
  if (!enc || enc->codec_type != AVMEDIA_TYPE_VIDEO)
    return;
  const TOutputFile& of = Foutput_files[ost.file_index];
  // To the nearest frame, but a segment's last picture is not repeated for
  // a part of a frame where nothing follows (the file's end) or where the
  // next picture keeps its own time (a variable rate).
  const bool wholeFrames =
      shared.held_picture && (AFileEnd || ResolveVideoSyncMethod(Fvideo_sync_method, of.ctx->oformat->flags) == 2);
  // Example: tick 1/25 and 1,030,000 µs give 25.75 ticks. Rounding down gives 25 and rounding to
  // nearest gives 26.
  const int64_t endTick = av::av_rescale_q_rnd(endUs - of.start_time, AVRational{1, 1000000}, enc->time_base,
                                               wholeFrames ? AV_ROUND_DOWN : AV_ROUND_NEAR_INF);
  // Nothing is filled when the output has already reached the end.
  if (endTick <= ost.sync_opts)
    return;
  // The segment's last picture is held; a segment without one is black.
  TFramePtr black;
  AVFrame* picture = shared.held_picture.get();
  if (!picture) {
    black = BlackPicture(enc);
    if (!black)
      RaiseError("Video encoding failed");
    picture = black.get();
  }
  // A frame at a time: the output's "-fs" ends the fill where it is reached.
  for (bool first = true; ost.sync_opts < endTick && !OutputSizeReached(of); first = false) {
    if (!first)
      PassPauseGate();
    const int64_t before = ost.sync_opts;
    EncodeVideoFrames(ost, picture, 1, float(enc->global_quality));
    // No progress means EncodeVideoFrames wrote nothing, for the frame limit or a broken run.
    // Without this the loop would not end.
    if (ost.sync_opts == before)
      break;  // the frame limit
  }
}

void TCustomFFmpeg::WriteVideoStats(TOutputStream& ost, int frameSize)
{
  // The statistics file is opened on the first frame that gets reported.
  if (!Fvstats_file && OpenStatisticsFile(Fvstats_filename, StatisticsFileSubject(Fvstats_filename),
                                          "Could not open the video statistics file " + Fvstats_filename, Fvstats_file) < 0)
    RaiseError(LastErrMsg());
  const TSharedEncoder& shared = *ost.shared;
  const AVCodecContext* enc = shared.enc_ctx.get();
  if (!enc || enc->codec_type != AVMEDIA_TYPE_VIDEO)
    return;
  FILE* stats = Fvstats_file.get();
  crt::fprintf(stats, "frame= %5d q= %2.1f ", ost.frame_number, double(shared.quality) / FF_QP2LAMBDA);
  // PSNR comes from the first plane's summed squared error over width × height × 255².
  if (enc->flags & AV_CODEC_FLAG_PSNR)
    crt::fprintf(stats, "PSNR= %6.2f ",
                 -10.0 * std::log10(double(shared.frame_error[0]) /
                                    (double(enc->width) * enc->height * 255.0 * 255.0)));
  crt::fprintf(stats, "f_size= %6d ", frameSize);
  double ti1 = double(ost.sync_opts) * av_q2d(enc->time_base);
  // The floor of 0.01 s keeps the average bit rate finite on the first frames.
  if (ti1 < 0.01)
    ti1 = 0.01;
  // This is one frame's bits over one tick. Example: 5000 bytes at 1/25 gives 1000 kbit/s.
  const double bitrate = double(frameSize) * 8 / av_q2d(enc->time_base) / 1000.0;
  const double avgBitrate = double(Fvideo_size) * 8 / ti1 / 1000.0;
  crt::fprintf(stats, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
               double(Fvideo_size) / 1024, ti1, bitrate, avgBitrate);
  crt::fprintf(stats, "type= %c\n", av::av_get_picture_type_char(AVPictureType(shared.pict_type)));
}
