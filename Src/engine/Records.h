// The records that hold one conversion task's files and streams.
//
// A task keeps one record per opened input file and per input stream, one per
// output-file entry and per output stream, and one shared encoder record per
// stream of the muxer. In join mode segment k is output-file entry k and output
// streams k*N .. k*N+N-1; every segment's stream i points to the same shared
// encoder record i, so only those records own the encoders. Times of a join
// are on the join's time line: input k's own times shifted so that its time 0
// falls on segment k's start.
//
// Each FFmpeg object has one owner (ffmpeg/Owners.h) in the one record it
// belongs to; a raw pointer only names an object some record or context
// owns. Freeing a record frees what it owns, so the clean-up is a matter of
// clearing the arrays in order. Records live in TRecordArray, whose storage
// never moves, so the pointers between records (sync_ist, shared) stay valid
// while arrays grow.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "binding/OutputGate.h"
#include "binding/UnicodeProtocol.h"
#include "ffmpeg/FFmpegApi.h"
#include "ffmpeg/Owners.h"
#include "filters/Rotate.h"
#include "platform/ReplacementFile.h"

// A growable array of records with stable addresses. New records start with
// every field at its zero value (or the default written below).
template <typename T>
class TRecordArray {
 public:
  T& Add()
  {
    items_.push_back(std::make_unique<T>());
    return *items_.back();
  }
  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  T& operator[](int index) { return *items_[static_cast<size_t>(index)]; }
  const T& operator[](int index) const { return *items_[static_cast<size_t>(index)]; }
  T& Last() { return *items_.back(); }
  // Drops the records from count on, with what they own.
  void Truncate(int count)
  {
    if (count >= 0 && static_cast<size_t>(count) < items_.size())
      items_.resize(static_cast<size_t>(count));
  }
  void Clear() { items_.clear(); }

  template <typename Fn>
  void ForEach(Fn fn)
  {
    for (auto& item : items_)
      fn(*item);
  }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

// One input stream.
struct TInputStream {
  int file_index = 0;
  AVStream* st = nullptr;
  // The decoder context, made from st->codecpar at opening.
  TCodecContextPtr dec_ctx;
  int discard = 0;  // 1 while no output stream uses the stream
  int decoding_needed = 0;
  const AVCodec* avdec = nullptr;
  TFramePtr decoded_frame;
  TFramePtr filtered_frame;
  int64_t start = 0;  // clock when reading began (rate emulation)
  int64_t next_pts = 0;
  int64_t pts = 0;
  double ts_scale = 0;
  int is_start = 0;
  int showed_multi_packet_warning = 0;
  TDictionaryPtr opts;  // decoder options
  int frame_number = 0;          // pictures through the input-side processing
  int decoder_flushed = 0;       // drained (DrainDecoder): nothing more goes in
  int join_used = 0;
  // Where what was decoded (or copied) so far ends, microseconds on the
  // join's time line; AV_NOPTS_VALUE before the first frame.
  int64_t content_end = AV_NOPTS_VALUE;
};

// One opened input file.
struct TInputFile {
  // Our own I/O for a "unicode:" name, which the input is read through.
  // Declared first, so it is closed after the input.
  TIOContextPtr custom_io;
  TInputContextPtr ctx;
  int eof_reached = 0;
  int ist_index = 0;  // first of this file's streams in the input-stream array
  int buffer_size = 0;
  int64_t ts_offset = 0;  // microseconds added to every packet timestamp
  int nb_streams = 0;     // streams when opened; later ones are dropped
  int rate_emu = 0;
  // The end of the latest packet read from any stream, used or not
  // (microseconds on the join's time line): the length of a join segment
  // that none of the file's streams feeds.
  int64_t read_end = AV_NOPTS_VALUE;
  // "-ss": where the file was sought to, in its own microseconds, or
  // AV_NOPTS_VALUE; decoded frames before it are trimmed.
  int64_t seek_point = AV_NOPTS_VALUE;
};

// What the segments of one muxer stream share: the stream, its encoder and
// what is written through it.
struct TSharedEncoder {
  AVStream* st = nullptr;
  const AVCodec* enc = nullptr;
  // Never opened: receives every setting before the encoder opens, and is
  // the source of the encoder's context.
  TEncoderContextPtr settings;
  TEncoderContextPtr enc_ctx;  // the live encoder
  TDictionaryPtr opts;         // encoder options
  TBsfPtr bsf;                 // bitstream filters run before writing
  int64_t written_end = AV_NOPTS_VALUE;  // end of what was written, stream time base
  int64_t last_written_dts = AV_NOPTS_VALUE;  // stream time base; must rise
  int64_t packets_written = 0;
  AVCodecID codec_id_join = AV_CODEC_ID_NONE;
  std::vector<int64_t> forced_kf_pts;  // forced key frames: microseconds as parsed, encoder ticks once initialised

  // Video graph (VideoGraph.cpp): the first graph built for the stream fixes
  // the encoder's size, format and aspect; later ones (join segments, a graph
  // rebuilt for pictures of another size) scale to the same target before
  // their chain and are fitted to the encoder after it.
  bool graph_fixed = false;
  int graph_scale_width = 0;  // the first graph's size before its -vf chain
  int graph_scale_height = 0;

  // Progress report (Progress.cpp): the quality statistics side data of the
  // latest encoded video packet.
  bool has_quality = false;
  int quality = 0;  // lambda units
  int pict_type = 0;  // AVPictureType of that packet
  uint64_t frame_error[3] = {};  // squared errors of Y, U, V (with PSNR)

  // Audio output path (AudioOut.cpp): the queue in the encoder's sample
  // format and the samples handed to the encoder so far. They belong to the
  // muxer stream: the encoders are not drained at a join switch, so both
  // carry over and the frame timestamps run on.
  TAudioFifoPtr audio_fifo;
  int64_t audio_samples_sent = 0;
  // Video output path (VideoOut.cpp), join mode: the latest picture given to
  // the encoder in the current segment, held to fill the segment to its end;
  // empty until the segment's first picture.
  TFramePtr held_picture;
};

// Video graph (VideoGraph.cpp): libavfilter cannot take our rotate step, so a
// chain that names "rotate" is cut around it; each step turns what the sink of
// the graph before it gives and feeds the source of a graph of its own.
struct TRotateStage {
  TRotateFilter filter;
  AVFilterContext* sink = nullptr;  // in the graph before the step
  TFilterGraphPtr graph;            // the graph after the step
  AVFilterContext* src = nullptr;   // its source
  bool eof_sent = false;
};

// One libavfilter filter by name, with its argument text.
struct TFilterStep {
  std::string name;
  std::string args;
};

// One output stream's settings and counters: all of it but the FFmpeg
// objects it owns. A join segment's stream starts as a copy of segment 0's.
struct TOutputStreamValues {
  int file_index = 0;  // output-file entry; in join mode the segment
  int index = 0;       // stream index in the output context
  int source_index = 0;  // input stream that feeds it; -1 for none
  TSharedEncoder* shared = nullptr;
  int encoding_needed = 0;
  int frame_number = 0;
  TInputStream* sync_ist = nullptr;
  int64_t sync_opts = 0;  // output position in the encoder's time base
  int64_t max_frames = 0;
  int video_resample = 0;
  int resample_height = 0;
  int resample_width = 0;
  int resample_pix_fmt = 0;
  AVRational frame_rate = {0, 0};
  int force_fps = 0;
  int top_field_first = 0;
  float frame_aspect_ratio = 0;
  int forced_kf_count = 0;
  int forced_kf_index = 0;
  int audio_resample = 0;
  int audio_channels_map[16] = {};
  int audio_channels_mapped = 0;
  int resample_sample_fmt = 0;
  int resample_channels = 0;
  int resample_sample_rate = 0;
  float rematrix_volume = 0;
  std::string avfilter;  // the "-vf" text until the graph is parsed
  int64_t sws_flags = 0;
  int is_past_recording_time = 0;
  int stream_copy = 0;
  std::string attachment_filename;
  int copy_initial_nonkeyframes = 0;
  int not_show_fps = 0;    // a finished join segment's stream
  int encoder_flushed = 0;
  int64_t last_dts = 0;    // last copied dts, output time base
  bool copy_dropping = false;       // copy: pictures: the last packet fell before last_dts, left out;
                                    // sound: one was lifted to last_dts (told once, stays set)
  bool copy_waits_for_key = false;  // copy: pictures are left out up to the next key frame
  bool sound_started = false;  // audio: its first sound was placed in time
  std::string graph_filters;         // the parsed -vf text, kept for a rebuild
  std::vector<TFilterStep> upright;  // turns the source's pictures upright (display matrix)
};

// One output stream of one output-file entry (in join mode: of one segment),
// with the FFmpeg objects that are its own.
struct TOutputStream : TOutputStreamValues {
  TCFilePtr logfile;  // two-pass statistics of pass 1
  std::string logfile_name;
  TResamplerPtr swr;

  // Video graph (VideoGraph.cpp). graph holds input_video_filter; with rotate
  // steps output_video_filter lies in the last step's graph.
  TFilterGraphPtr graph;
  AVFilterContext* input_video_filter = nullptr;
  AVFilterContext* output_video_filter = nullptr;
  std::vector<TRotateStage> rotate_stages;
  std::deque<TFramePtr> graph_pending;  // pictures of a graph replaced mid-stream
};

// One output-file entry but the objects it owns. A join segment's entry is a
// copy of entry 0's: it writes through entry 0's context.
struct TOutputFileValues {
  AVFormatContext* ctx = nullptr;
  int ost_index = 0;  // first of this entry's streams in the output-stream array
  int64_t recording_time = INT64_MAX;  // "-t"; INT64_MAX: none
  int64_t start_time = 0;
  int64_t limit_filesize = INT64_MAX;  // "-fs"; INT64_MAX: none
  // A local output that is a regular file, or none yet, is written as a new
  // file (TOutputFile::replacement) put in its place when the run ends with
  // packets written: a failed run never touches the file that was there.
  // Empty for what is written directly (pipes, devices, other protocols).
  // For a staged output: its name, also a picture sequence's pattern.
  std::string final_path;
  // Its muxer writes, renames and removes files of its own (HLS, DASH,
  // fifo, pictures): they are written in the staging folder and placed one
  // by one at the end of a run that keeps its output.
  bool staged = false;
  // Join mode: where this entry's segment begins on the join's time line
  // (microseconds, before the output's start time is taken off): the sum of
  // the earlier segments' lengths, later by what its copied streams' first
  // packets need. A segment lasts as long as the longer of its picture and
  // sound.
  int64_t segment_start = 0;
  // Join mode: the later input whose chapters the output carries (-1 for
  // none or the first), and its ts_offset with the segment start they were
  // placed by (microseconds).
  int chapters_input = -1;
  int64_t chapters_offset = 0;
};

// One output-file entry. In join mode entry 0 alone owns the context and
// the muxer options.
struct TOutputFile : TOutputFileValues {
  // What every file the context's muxers open to write passes; it outlives
  // the context, whose muxers may close files as it is freed.
  TOutputGate gate;
  // Where a staged output's muxer writes (gate.staging), and where the
  // encoder libraries that write their statistics themselves (libx264's
  // pass 1) write them; what is in them goes with them unless placed.
  platform::TStagingFolder staging;
  std::vector<std::unique_ptr<platform::TStagingFolder>> library_files;
  TFormatContextPtr owned_ctx;  // ctx, when this entry made it
  TDictionaryPtr opts;          // muxer options
  // Its header is written and its trailer not yet: a muxer with a thread of
  // its own (fifo) joins that thread only in its trailer.
  bool trailer_due = false;
  // The file written for final_path, from the start of the run until it is
  // put in place or discarded.
  platform::TReplacementFile replacement;

  // Takes oc as this entry's own context.
  void OwnContext(AVFormatContext* oc)
  {
    owned_ctx.reset(oc);
    ctx = oc;
  }
};
