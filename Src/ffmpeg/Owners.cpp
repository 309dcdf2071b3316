/*
 * Implements the deleters behind the owner aliases, plus two helpers built on them. Each deleter
 * hands its object to its library's free function through IfBound, so a deleter run after the
 * library was unloaded does nothing. Free functions that take a pointer's address get the address
 * of the deleter's own parameter, which they null; unique_ptr resets the owner itself.
 */
#include "ffmpeg/Owners.h"

#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFilterStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/MyUtilStubs.h"
#include "ffmpeg/SwResampleStubs.h"
#include "ffmpeg/SwScaleStubs.h"

namespace {

// Calls a bound free function: nothing once its library is unloaded, as the
// object went with it.
template <typename Fn, typename Arg>
void IfBound(Fn fn, Arg arg)
{
  // A null fn means the library was never bound or has since been unloaded.
  if (fn)
    fn(arg);
}

}  // namespace

void TFrameFree::operator()(AVFrame* frame) const { IfBound(av::av_frame_free, &frame); }
void TPacketFree::operator()(AVPacket* packet) const { IfBound(av::av_packet_free, &packet); }
void TCodecContextFree::operator()(AVCodecContext* context) const { IfBound(av::avcodec_free_context, &context); }

void TEncoderContextFree::operator()(AVCodecContext* context) const
{
  // Both frees come from the same library, so one check covers both; stats_in is freed while the
  // context that points to it still exists.
  if (!av::avcodec_free_context)
    return;
  IfBound(av::av_freep, &context->stats_in);
  av::avcodec_free_context(&context);
}

void TInputContextClose::operator()(AVFormatContext* context) const { IfBound(av::avformat_close_input, &context); }
void TFormatContextFree::operator()(AVFormatContext* context) const { IfBound(av::avformat_free_context, context); }
void TFilterGraphFree::operator()(AVFilterGraph* graph) const { IfBound(av::avfilter_graph_free, &graph); }
void TFilterInOutFree::operator()(AVFilterInOut* list) const { IfBound(av::avfilter_inout_free, &list); }
void TScalerFree::operator()(SwsContext* context) const { IfBound(av::sws_freeContext, context); }
void TResamplerFree::operator()(SwrContext* context) const { IfBound(av::swr_free, &context); }
void TAudioFifoFree::operator()(AVAudioFifo* fifo) const { IfBound(av::av_audio_fifo_free, fifo); }
void TBsfFree::operator()(AVBSFContext* context) const { IfBound(av::av_bsf_free, &context); }
void TBsfListFree::operator()(AVBSFList* list) const { IfBound(av::av_bsf_list_free, &list); }
void TDictionaryFree::operator()(AVDictionary* dictionary) const { IfBound(av::av_dict_free, &dictionary); }
void TBufferPoolFree::operator()(AVBufferPool* pool) const { IfBound(av::av_buffer_pool_uninit, &pool); }
void TAVMemoryFree::operator()(void* block) const { IfBound(av::av_free, block); }
void TSubtitleContentsFree::operator()(AVSubtitle* subtitle) const { IfBound(av::avsubtitle_free, subtitle); }
void TCFileClose::operator()(FILE* file) const { IfBound(crt::fclose, file); }

AVFrame* EnsureFrame(TFramePtr& frame)
{
  // The frame is allocated only once. A failed allocation leaves the owner empty, so the next call
  // tries again.
  if (!frame)
    frame.reset(av::av_frame_alloc());
  return frame.get();
}

TDictionaryPtr CopyDictionary(const AVDictionary* dictionary)
{
  TDictionaryPtr copy;
  // The copy starts empty and av_dict_copy adds each entry to it through InOut. A null source adds
  // nothing, so the copy stays null.
  av::av_dict_copy(InOut(copy), dictionary, 0);
  return copy;
}
