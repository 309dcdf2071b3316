// The video filter graph of an encoded stream, pictures through it, and the
// encoder's sample-format, sample-rate and pixel-format choices.
#include "engine/VideoGraph.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFilterStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"

namespace {

// Pictures are pushed with their timestamps in microseconds.
constexpr AVRational PushTimeBase = {1, 1000000};

// What a graph's buffer source is told about the pictures it gets.
struct TGraphSource {
  int Width = 0;
  int Height = 0;
  AVPixelFormat Format = AV_PIX_FMT_NONE;
  AVRational SampleAspectRatio = {0, 1};
  AVRational TimeBase = PushTimeBase;
};

// One libavfilter graph: source, an optional scale, the chain, an optional
// scale to a fixed size, sink.
struct TPieceLayout {
  TGraphSource Source;
  std::vector<TFilterStep> Upright;  // first of all, before the scale
  int ScaleWidth = 0;  // 0: no scale before the chain
  int ScaleHeight = 0;
  std::string Chain;
  const AVPixelFormat* SinkFormats = nullptr;  // closed by AV_PIX_FMT_NONE
  int FitWidth = 0;  // 0: no scale after the chain
  int FitHeight = 0;
  unsigned SwsFlags = 0;
  int Threads = 0;  // the graph's threads; 0: libavfilter's automatic count
};

struct TGraphPiece {
  TFilterGraphPtr Graph;
  AVFilterContext* Src = nullptr;
  AVFilterContext* Sink = nullptr;
};

bool IsBlank(const std::string& text)
{
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string ScaleArgs(int width, int height, unsigned flags)
{
  return Format("%d:%d:flags=0x%X", width, height, flags);
}

int CreateScale(AVFilterGraph* graph, int width, int height, unsigned flags, AVFilterContext*& scale)
{
  return av::avfilter_graph_create_filter(&scale, av::avfilter_get_by_name("scale"), nullptr,
                                          ScaleArgs(width, height, flags).c_str(), nullptr, graph);
}

// Makes a filter and links it after last, which then becomes it.
int AppendFilter(AVFilterGraph* graph, const std::string& name, const std::string& args, AVFilterContext*& last)
{
  AVFilterContext* filter = nullptr;
  int ret = av::avfilter_graph_create_filter(&filter, av::avfilter_get_by_name(name.c_str()), nullptr,
                                             args.empty() ? nullptr : args.c_str(), nullptr, graph);
  if (ret >= 0 && (ret = av::avfilter_link(last, 0, filter, 0)) >= 0)
    last = filter;
  return ret;
}

int CreateSink(AVFilterGraph* graph, const AVPixelFormat* formats, AVFilterContext*& sink)
{
  sink = av::avfilter_graph_alloc_filter(graph, av::avfilter_get_by_name("buffersink"), "out");
  if (!sink)
    return AVERROR(ENOMEM);
  const int ret = av::opt_set_int_list(sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0)
    return ret;
  return av::avfilter_init_str(sink, nullptr);
}

// Builds and configures one graph. piece receives the graph as soon as it
// exists, so the caller frees what was built also after a failure.
int BuildPiece(const TPieceLayout& layout, TGraphPiece& piece)
{
  piece = TGraphPiece();
  piece.Graph.reset(av::avfilter_graph_alloc());
  if (!piece.Graph)
    return AVERROR(ENOMEM);
  AVFilterGraph* graph = piece.Graph.get();
  graph->nb_threads = layout.Threads;  // read when the first filter is made

  const TGraphSource& in = layout.Source;
  const std::string srcArgs =
      Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", in.Width, in.Height,
             int(in.Format), in.TimeBase.num, in.TimeBase.den, in.SampleAspectRatio.num,
             in.SampleAspectRatio.den);
  int ret = av::avfilter_graph_create_filter(&piece.Src, av::avfilter_get_by_name("buffer"), "src",
                                             srcArgs.c_str(), nullptr, graph);
  if (ret < 0)
    return ret;
  ret = CreateSink(graph, layout.SinkFormats, piece.Sink);
  if (ret < 0)
    return ret;

  AVFilterContext* last = piece.Src;
  for (const TFilterStep& step : layout.Upright) {
    if ((ret = AppendFilter(graph, step.name, step.args, last)) < 0)
      return ret;
  }
  if (layout.ScaleWidth > 0 &&
      (ret = AppendFilter(graph, "scale", ScaleArgs(layout.ScaleWidth, layout.ScaleHeight, layout.SwsFlags), last)) <
          0)
    return ret;
  // What the chain feeds: the sink, or the scale to the fixed size before it.
  AVFilterContext* tail = piece.Sink;
  if (layout.FitWidth > 0) {
    AVFilterContext* fit = nullptr;
    ret = CreateScale(graph, layout.FitWidth, layout.FitHeight, layout.SwsFlags, fit);
    if (ret < 0)
      return ret;
    ret = av::avfilter_link(fit, 0, piece.Sink, 0);
    if (ret < 0)
      return ret;
    tail = fit;
  }

  // Scalers the graph inserts by itself use the stream's flags too.
  av::av_freep(&graph->scale_sws_opts);
  graph->scale_sws_opts = av::av_strdup(Format("flags=0x%X", layout.SwsFlags).c_str());
  if (!graph->scale_sws_opts)
    return AVERROR(ENOMEM);

  if (!IsBlank(layout.Chain)) {
    TFilterInOutPtr outputs(av::avfilter_inout_alloc());
    TFilterInOutPtr inputs(av::avfilter_inout_alloc());
    if (!outputs || !inputs)
      return AVERROR(ENOMEM);
    outputs->name = av::av_strdup("in");
    outputs->filter_ctx = last;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = av::av_strdup("out");
    inputs->filter_ctx = tail;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    if (!outputs->name || !inputs->name)
      return AVERROR(ENOMEM);
    // The parser hands back what it left open; after a failure it has also
    // freed every filter of the graph, ours included.
    ret = av::avfilter_graph_parse_ptr(graph, layout.Chain.c_str(), InOut(inputs), InOut(outputs), nullptr);
    if (ret < 0) {
      piece.Src = nullptr;
      piece.Sink = nullptr;
      return ret;
    }
  } else {
    ret = av::avfilter_link(last, 0, tail, 0);
    if (ret < 0)
      return ret;
  }
  return av::avfilter_graph_config(graph, nullptr);
}

// The steps that turn a stream's pictures upright by its display matrix:
// quarter turns and flips. The matrix maps a picture point (x, y), y downward,
// to (a*x + c*y, b*x + d*y); a matrix between quarter turns takes the nearest.
std::vector<TFilterStep> UprightSteps(const AVStream* st)
{
  size_t size = 0;
  const auto* m = reinterpret_cast<const int32_t*>(
      st ? av::av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size) : nullptr);
  if (!m || size < 9 * sizeof(int32_t))
    return {};
  const int64_t a = m[0];
  const int64_t b = m[1];
  const int64_t c = m[3];
  const int64_t d = m[4];
  if (std::llabs(a) + std::llabs(d) >= std::llabs(b) + std::llabs(c)) {
    if (a >= 0 && d >= 0)
      return {};
    if (a < 0 && d < 0)
      return {{"hflip", ""}, {"vflip", ""}};
    return {{a < 0 ? "hflip" : "vflip", ""}};
  }
  if (b < 0 && c > 0)
    return {{"transpose", "dir=cclock"}};
  if (b > 0 && c < 0)
    return {{"transpose", "dir=clock"}};
  return {{"transpose", b > 0 ? "dir=cclock_flip" : "dir=clock_flip"}};
}

// The size of a source's pictures once they are upright.
void UprightSize(const TOutputStream& ost, const TGraphSource& source, int& width, int& height)
{
  bool turned = false;
  for (const TFilterStep& step : ost.upright)
    turned = turned != (step.name == "transpose");
  width = turned ? source.Height : source.Width;
  height = turned ? source.Width : source.Height;
}

// A number given with -threads also holds for the stream's filters, so that
// "-threads 1" keeps the whole conversion on one thread.
int GraphThreads(const TOutputStream& ost)
{
  const AVDictionaryEntry* e =
      ost.shared ? av::av_dict_get(ost.shared->opts.get(), "threads", nullptr, 0) : nullptr;
  if (!e || !e->value)
    return 0;
  char* end = nullptr;
  const long n = std::strtol(e->value, &end, 10);
  return end != e->value && *end == '\0' && n > 0 && n < 1024 ? int(n) : 0;
}

// Graphs and rotate steps of the stream, not its pending pictures. The
// filter pointers go first: they point into the graphs.
void FreeGraphs(TOutputStream& ost)
{
  ost.input_video_filter = nullptr;
  ost.output_video_filter = nullptr;
  ost.rotate_stages.clear();
  ost.graph.reset();
}

// A graph that libavfilter refused, with its chain and libavfilter's reason:
// the words it logged (a filter's option), else the code's message.
std::string PieceFailureText(const std::string& chain, int code, const TLibraryErrorLines& said)
{
  if (IsBlank(chain))
    return said.Explain("Cannot build the video filter graph", code);
  return said.Explain(Format("Cannot build the video filters \"%s\"", Shown(chain).c_str()), code);
}

// Builds the stream's graphs from its -vf text, cut around each "rotate".
// scale: the size pictures are scaled to before the chain (when they differ);
// fit: a size the chain's output is scaled to (0 for none). Every failure
// throws FFmpegException with its reason and the failing call's code.
void BuildPieces(TOutputStream& ost, const TGraphSource& source, int scaleWidth, int scaleHeight,
                 int fitWidth, int fitHeight, const AVPixelFormat* encoderFormats)
{
  std::string chain = ost.graph_filters;
  TGraphSource in = source;
  bool first = true;
  for (;;) {
    TRotateChainSplit split;
    std::string reason;
    int ret = SplitRotateChain(chain, split, reason);
    if (ret < 0)
      throw FFmpegException(reason.empty() ? ErrorText("Cannot read the video filters", ret) : reason, ret);

    TPieceLayout layout;
    layout.Source = in;
    layout.SwsFlags = unsigned(ost.sws_flags & 0xFFFFFFFF);
    layout.Threads = GraphThreads(ost);
    if (first) {
      layout.Upright = ost.upright;
      int width, height;
      UprightSize(ost, in, width, height);
      if (width != scaleWidth || height != scaleHeight) {
        layout.ScaleWidth = scaleWidth;
        layout.ScaleHeight = scaleHeight;
      }
    }
    layout.Chain = split.Found ? split.Before : chain;
    layout.SinkFormats = split.Found ? TRotateFilter::PixelFormats() : encoderFormats;
    if (!split.Found) {
      layout.FitWidth = fitWidth;
      layout.FitHeight = fitHeight;
    }

    TGraphPiece piece;
    TLibraryErrorLines said;
    ret = BuildPiece(layout, piece);
    if (first) {
      ost.graph = std::move(piece.Graph);
      ost.input_video_filter = piece.Src;
    } else {
      ost.rotate_stages.back().graph = std::move(piece.Graph);
      ost.rotate_stages.back().src = piece.Src;
    }
    if (ret < 0)
      throw FFmpegException(PieceFailureText(layout.Chain, ret, said), ret);
    first = false;
    if (!split.Found) {
      ost.output_video_filter = piece.Sink;
      return;
    }

    TRotateStage& stage = ost.rotate_stages.emplace_back();
    stage.sink = piece.Sink;
    try {
      stage.filter.Init(split.Args);
    } catch (const EConvertError& e) {
      throw FFmpegException(e.what(), AVERROR(EINVAL));
    }
    const int width = av::av_buffersink_get_w(piece.Sink);
    const int height = av::av_buffersink_get_h(piece.Sink);
    const AVPixelFormat format = AVPixelFormat(av::av_buffersink_get_format(piece.Sink));
    ret = stage.filter.Config(width, height, format);
    if (ret < 0)
      throw FFmpegException(stage.filter.LastErrMsg(), ret);
    in.Width = stage.filter.OutputWidth();
    in.Height = stage.filter.OutputHeight();
    in.Format = format;
    in.SampleAspectRatio =
        stage.filter.OutputSampleAspectRatio(av::av_buffersink_get_sample_aspect_ratio(piece.Sink));
    in.TimeBase = av::av_buffersink_get_time_base(piece.Sink);
    chain = split.After;
  }
}

// Builds the stream's graph. The first graph of a shared encoder scales to
// the encoder's size before the chain and sets the encoder's size and aspect
// from its sink; later graphs scale to that same size before their chain and
// get a scale to the encoder's size after it when their sink still differs.
// Throws as BuildPieces does.
void BuildVideoGraph(TOutputStream& ost, const TGraphSource& source)
{
  TSharedEncoder& shared = *ost.shared;
  AVCodecContext* enc = shared.settings.get();
  const AVPixelFormat encoderFormats[] = {enc->pix_fmt, AV_PIX_FMT_NONE};

  if (!shared.graph_fixed) {
    int scaleWidth, scaleHeight;
    UprightSize(ost, source, scaleWidth, scaleHeight);
    if (enc->width > 0)
      scaleWidth = enc->width;
    if (enc->height > 0)
      scaleHeight = enc->height;
    BuildPieces(ost, source, scaleWidth, scaleHeight, 0, 0, encoderFormats);
    AVFilterContext* sink = ost.output_video_filter;
    enc->width = av::av_buffersink_get_w(sink);
    enc->height = av::av_buffersink_get_h(sink);
    AVRational sar;
    if (ost.frame_aspect_ratio != 0 && enc->width > 0)
      sar = av::av_d2q(double(ost.frame_aspect_ratio) * enc->height / enc->width, 255);
    else
      sar = av::av_buffersink_get_sample_aspect_ratio(sink);
    enc->sample_aspect_ratio = sar;
    if (shared.st)
      shared.st->sample_aspect_ratio = sar;
    shared.graph_fixed = true;
    shared.graph_scale_width = scaleWidth;
    shared.graph_scale_height = scaleHeight;
    return;
  }

  BuildPieces(ost, source, shared.graph_scale_width, shared.graph_scale_height, 0, 0, encoderFormats);
  AVFilterContext* sink = ost.output_video_filter;
  if (av::av_buffersink_get_w(sink) == enc->width && av::av_buffersink_get_h(sink) == enc->height)
    return;
  FreeGraphs(ost);
  BuildPieces(ost, source, shared.graph_scale_width, shared.graph_scale_height, enc->width, enc->height,
              encoderFormats);
}

// Turns what each rotate step's sink holds and feeds it to the next graph.
// A libav call's code is returned (EAGAIN and the end among them); the
// rotate step's own failure throws with its reason and code.
int PumpRotateStages(TOutputStream& ost)
{
  if (ost.rotate_stages.empty())
    return 0;
  TFramePtr in(av::av_frame_alloc());
  if (!in)
    return AVERROR(ENOMEM);
  for (TRotateStage& stage : ost.rotate_stages) {
    for (;;) {
      int ret = av::av_buffersink_get_frame(stage.sink, in.get());
      if (ret == AVERROR(EAGAIN))
        break;
      if (ret == AVERROR_EOF) {
        if (!stage.eof_sent) {
          stage.eof_sent = true;
          ret = av::av_buffersrc_add_frame_flags(stage.src, nullptr, 0);
          if (ret < 0)
            return ret;
        }
        break;
      }
      if (ret < 0)
        return ret;
      TFramePtr out(av::av_frame_alloc());
      if (!out)
        return AVERROR(ENOMEM);
      ret = stage.filter.Filter(in.get(), out.get());
      av::av_frame_unref(in.get());
      if (ret < 0)
        throw FFmpegException(stage.filter.LastErrMsg(), ret);
      ret = av::av_buffersrc_add_frame_flags(stage.src, out.get(), 0);
      if (ret < 0)
        return ret;
    }
  }
  return 0;
}

int PullFromGraphs(TOutputStream& ost, AVFrame* frame)
{
  const int ret = PumpRotateStages(ost);
  if (ret < 0)
    return ret;
  return av::av_buffersink_get_frame(ost.output_video_filter, frame);
}

// Bits of precision of a sample format, for the lossless note.
int SamplePrecision(AVSampleFormat format)
{
  switch (av::av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: return 8;
    case AV_SAMPLE_FMT_S16: return 16;
    case AV_SAMPLE_FMT_S32: return 32;
    case AV_SAMPLE_FMT_FLT: return 24;
    case AV_SAMPLE_FMT_DBL: return 53;
    case AV_SAMPLE_FMT_S64: return 64;
    default: return 0;
  }
}

const AVPixelFormat MjpegFormats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV420P,
                                      AV_PIX_FMT_YUV422P, AV_PIX_FMT_NONE};
const AVPixelFormat LjpegFormats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                      AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,
                                      AV_PIX_FMT_BGRA,     AV_PIX_FMT_NONE};

bool IsLimitedRangeJpegYuv(AVPixelFormat format)
{
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUV444P;
}

std::string PixFmtName(AVPixelFormat format)
{
  const char* name = av::av_get_pix_fmt_name(format);
  return name ? name : "none";
}

}  // namespace

int TCustomFFmpeg::ConfigureVideoFilters(TInputStream* ist, TOutputStream* ost)
{
  FreeVideoGraph(*ost);
  // The text is parsed now; it stays with the stream for a rebuild.
  if (!ost->avfilter.empty()) {
    ost->graph_filters = ost->avfilter;
    ost->avfilter.clear();
  }
  ost->upright = UprightSteps(ist->st);
  const AVCodecContext* dec = ist->dec_ctx.get();
  TGraphSource source;
  source.Width = dec->width;
  source.Height = dec->height;
  source.Format = dec->pix_fmt;
  source.SampleAspectRatio = ist->st && ist->st->sample_aspect_ratio.num != 0
                                 ? ist->st->sample_aspect_ratio
                                 : dec->sample_aspect_ratio;
  return Reporting([&] {
    BuildVideoGraph(*ost, source);
    return 0;
  });
}

int TCustomFFmpeg::PushVideoFrame(TOutputStream* ost, AVFrame* frame)
{
  // Without a sink the graph was never completed (its building failed).
  if (!ost->input_video_filter || !ost->output_video_filter)
    return AVERROR(EINVAL);
  if (!frame)
    return av::av_buffersrc_add_frame_flags(ost->input_video_filter, nullptr, 0);

  const AVFilterLink* link = ost->input_video_filter->outputs[0];
  if (frame->width != link->w || frame->height != link->h || frame->format != link->format) {
    // Not every filter follows a change of size or format: the graph is
    // built again for the new pictures, after handing on what the old one
    // still holds.
    GlobalLogger()->LogFmt(this, llVerbose,
                           "Video input of stream #%d:%d changed from %dx%d %s to %dx%d %s; "
                           "the filter graph is built again",
                           ost->file_index, ost->index, link->w, link->h,
                           PixFmtName(AVPixelFormat(link->format)).c_str(), frame->width,
                           frame->height, PixFmtName(AVPixelFormat(frame->format)).c_str());
    TGraphSource source;
    source.Width = frame->width;
    source.Height = frame->height;
    source.Format = AVPixelFormat(frame->format);
    source.SampleAspectRatio = link->sample_aspect_ratio;
    source.TimeBase = link->time_base;

    const int ret = Reporting([&] {
      int r = av::av_buffersrc_add_frame_flags(ost->input_video_filter, nullptr, 0);
      while (r >= 0) {
        TFramePtr out(av::av_frame_alloc());
        if (!out)
          return AVERROR(ENOMEM);
        r = PullFromGraphs(*ost, out.get());
        if (r >= 0)
          ost->graph_pending.push_back(std::move(out));
      }
      if (r != AVERROR_EOF && r != AVERROR(EAGAIN))
        return r;
      FreeGraphs(*ost);
      BuildVideoGraph(*ost, source);
      return 0;
    });
    if (ret < 0)
      return ret;
  }
  return av::av_buffersrc_add_frame_flags(ost->input_video_filter, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
}

int TCustomFFmpeg::PullVideoFrame(TOutputStream* ost, AVFrame* frame)
{
  if (!ost->graph_pending.empty()) {
    av::av_frame_move_ref(frame, ost->graph_pending.front().get());
    ost->graph_pending.pop_front();
    return 0;
  }
  if (!ost->output_video_filter)
    return AVERROR(EINVAL);
  return Reporting([&] { return PullFromGraphs(*ost, frame); });
}

AVRational VideoGraphTimeBase(const TOutputStream* ost)
{
  if (!ost->output_video_filter)
    return PushTimeBase;
  return av::av_buffersink_get_time_base(ost->output_video_filter);
}

void FreeVideoGraph(TOutputStream& ost)
{
  FreeGraphs(ost);
  ost.graph_pending.clear();
}

void ChooseSampleFormat(AVCodecContext* enc, const AVCodec* codec, void* logSender)
{
  if (!codec || !codec->sample_fmts || codec->sample_fmts[0] == AV_SAMPLE_FMT_NONE)
    return;
  for (const AVSampleFormat* p = codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
    if (*p == enc->sample_fmt)
      return;
  const AVSampleFormat first = codec->sample_fmts[0];
  // Said only when the substitute really holds fewer bits of each sample.
  if ((codec->capabilities & AV_CODEC_CAP_LOSSLESS) &&
      SamplePrecision(first) < SamplePrecision(enc->sample_fmt))
    GlobalLogger()->Log(logSender, llError, "Conversion will not be lossless.");
  if (const char* requested = av::av_get_sample_fmt_name(enc->sample_fmt)) {
    const char* chosen = av::av_get_sample_fmt_name(first);
    GlobalLogger()->LogFmt(logSender, llWarning,
                           "Incompatible sample format \"%s\" for codec \"%s\", auto-selecting format \"%s\"",
                           requested, codec->name, chosen ? chosen : "none");
  }
  enc->sample_fmt = first;
}

void ChooseSampleRate(AVCodecContext* enc, const AVCodec* codec, void* logSender)
{
  if (!codec || !codec->supported_samplerates || codec->supported_samplerates[0] == 0)
    return;
  int best = 0;
  int64_t bestDiff = INT64_MAX;
  for (const int* p = codec->supported_samplerates; *p != 0; ++p) {
    const int64_t diff = std::llabs(int64_t(*p) - enc->sample_rate);
    if (diff < bestDiff) {
      bestDiff = diff;
      best = *p;
    }
  }
  if (bestDiff != 0)
    GlobalLogger()->LogFmt(logSender, llWarning, "Requested sampling rate unsupported using closest supported (%d)",
                           best);
  enc->sample_rate = best;
}

void ChoosePixelFormat(AVCodecContext* enc, const AVCodec* codec)
{
  if (!codec || !codec->pix_fmts || codec->pix_fmts[0] == AV_PIX_FMT_NONE)
    return;
  const AVPixelFormat requested = enc->pix_fmt;
  // Alpha is kept when the requested format has it (an even count of
  // components); an unknown format has no descriptor and no alpha.
  const AVPixFmtDescriptor* desc = av::av_pix_fmt_desc_get(requested);
  const int hasAlpha = desc && desc->nb_components % 2 == 0;

  const AVPixelFormat* list = codec->pix_fmts;
  if (enc->strict_std_compliance <= FF_COMPLIANCE_UNOFFICIAL) {
    if (codec->id == AV_CODEC_ID_MJPEG)
      list = MjpegFormats;
    else if (codec->id == AV_CODEC_ID_LJPEG)
      list = LjpegFormats;
  }
  // Above that compliance the JPEG encoders list limited-range YUV but
  // refuse it when they open: their full-range twins are chosen instead.
  const bool fullRangeOnly = enc->strict_std_compliance > FF_COMPLIANCE_UNOFFICIAL &&
                             (codec->id == AV_CODEC_ID_MJPEG || codec->id == AV_CODEC_ID_LJPEG);
  AVPixelFormat best = AV_PIX_FMT_NONE;
  for (const AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; ++p) {
    if (fullRangeOnly && IsLimitedRangeJpegYuv(*p))
      continue;
    best = av::av_find_best_pix_fmt_of_2(best, *p, requested, hasAlpha, nullptr);
    if (*p == requested)
      return;
  }
  if (requested != AV_PIX_FMT_NONE)
    GlobalLogger()->LogFmt(nullptr, llWarning,
                           "Incompatible pixel format \"%s\" for codec \"%s\", auto-selecting format \"%s\"",
                           PixFmtName(requested).c_str(), codec->name, PixFmtName(best).c_str());
  enc->pix_fmt = best;
}
