// Owners of FFmpeg objects: std::unique_ptr aliases whose deleters call the
// bound free functions. A deleter does nothing once its library is unloaded:
// the object went with it, and there is nothing left to free it with.
//
// Every FFmpeg object we make has one of these as its one owner. A call that
// takes the address of the pointer (av_dict_set, avformat_open_input,
// swr_alloc_set_opts2, ...) gets InOut(owner).
#pragma once

#include <cstdio>
#include <memory>

#include "ffmpeg/FFmpegApi.h"

struct TFrameFree {
  void operator()(AVFrame* frame) const;
};
struct TPacketFree {
  void operator()(AVPacket* packet) const;
};
struct TCodecContextFree {
  void operator()(AVCodecContext* context) const;
};
// An encoder's stats_in (the pass-2 log) is the user's to free, not the
// context's.
struct TEncoderContextFree {
  void operator()(AVCodecContext* context) const;
};
// An opened input; custom I/O it was given stays with whoever gave it.
struct TInputContextClose {
  void operator()(AVFormatContext* context) const;
};
// An output context, or an input one not opened yet. Its I/O is not closed
// here: an output's file is closed (and its result checked) by the step
// that ends it.
struct TFormatContextFree {
  void operator()(AVFormatContext* context) const;
};
struct TFilterGraphFree {
  void operator()(AVFilterGraph* graph) const;
};
struct TFilterInOutFree {
  void operator()(AVFilterInOut* list) const;
};
struct TScalerFree {
  void operator()(SwsContext* context) const;
};
struct TResamplerFree {
  void operator()(SwrContext* context) const;
};
struct TAudioFifoFree {
  void operator()(AVAudioFifo* fifo) const;
};
struct TBsfFree {
  void operator()(AVBSFContext* context) const;
};
struct TBsfListFree {
  void operator()(AVBSFList* list) const;
};
struct TDictionaryFree {
  void operator()(AVDictionary* dictionary) const;
};
struct TBufferPoolFree {
  void operator()(AVBufferPool* pool) const;
};
// av_malloc'd memory.
struct TAVMemoryFree {
  void operator()(void* block) const;
};
// What a subtitle decoder filled in; the AVSubtitle itself is the caller's.
struct TSubtitleContentsFree {
  void operator()(AVSubtitle* subtitle) const;
};
// A C stream of the C library's table.
struct TCFileClose {
  void operator()(FILE* file) const;
};

using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFree>;
using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextFree>;
using TEncoderContextPtr = std::unique_ptr<AVCodecContext, TEncoderContextFree>;
using TInputContextPtr = std::unique_ptr<AVFormatContext, TInputContextClose>;
using TFormatContextPtr = std::unique_ptr<AVFormatContext, TFormatContextFree>;
using TFilterGraphPtr = std::unique_ptr<AVFilterGraph, TFilterGraphFree>;
using TFilterInOutPtr = std::unique_ptr<AVFilterInOut, TFilterInOutFree>;
using TScalerPtr = std::unique_ptr<SwsContext, TScalerFree>;
using TResamplerPtr = std::unique_ptr<SwrContext, TResamplerFree>;
using TAudioFifoPtr = std::unique_ptr<AVAudioFifo, TAudioFifoFree>;
using TBsfPtr = std::unique_ptr<AVBSFContext, TBsfFree>;
using TBsfListPtr = std::unique_ptr<AVBSFList, TBsfListFree>;
using TDictionaryPtr = std::unique_ptr<AVDictionary, TDictionaryFree>;
using TBufferPoolPtr = std::unique_ptr<AVBufferPool, TBufferPoolFree>;
template <typename T>
using TAVMemoryPtr = std::unique_ptr<T, TAVMemoryFree>;
using TSubtitleContentsPtr = std::unique_ptr<AVSubtitle, TSubtitleContentsFree>;
using TCFilePtr = std::unique_ptr<FILE, TCFileClose>;

// Lends an owner's object to a call that takes the pointer's address and may
// replace or free what it points to; the owner takes back whatever the call
// left there when the full expression ends (as C++23's std::inout_ptr). Until
// then the owner is empty: use it in a statement of its own.
template <typename T, typename D>
class TInOut {
 public:
  explicit TInOut(std::unique_ptr<T, D>& owner) : owner_(owner), raw_(owner.release()) {}
  ~TInOut() { owner_.reset(raw_); }
  TInOut(const TInOut&) = delete;
  TInOut& operator=(const TInOut&) = delete;
  operator T**() { return &raw_; }

 private:
  std::unique_ptr<T, D>& owner_;
  T* raw_;
};

template <typename T, typename D>
TInOut<T, D> InOut(std::unique_ptr<T, D>& owner)
{
  return TInOut<T, D>(owner);
}

// The owner's frame, allocated on first use; null when out of memory.
AVFrame* EnsureFrame(TFramePtr& frame);

// A copy of the dictionary (null for none or when out of memory).
TDictionaryPtr CopyDictionary(const AVDictionary* dictionary);
