/*
 * Implements the rotate step in two halves. TRotateFilter turns planar 8-bit YUV pictures using
 * geometry from RotateGeometry; Config derives the output size, chroma shifts and fill, and Filter
 * reconfigures whenever a picture differs before sampling each plane with TurnPlane.
 * SplitRotateChain parses a -vf chain with libavfilter to find rotate and check that the graph is
 * a simple chain. It also scans the text with ScanChain, so the filters around rotate keep their
 * own quoting when rejoined.
 */
#include "filters/Rotate.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <cmath>
#include <vector>

#include "binding/Base.h"
#include "binding/FFLoader.h"
#include "ffmpeg/AVFilterStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/Owners.h"

namespace {

// Every format listed has three 8-bit planes, which Filter relies on when it turns planes 0 to 2.
const AVPixelFormat RotateFormats[] = {
    AV_PIX_FMT_YUV444P,  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV411P,
    AV_PIX_FMT_YUV410P,  AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ420P,
    AV_PIX_FMT_YUV440P,  AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_NONE,
};

std::string PixFmtName(AVPixelFormat format)
{
  const char* name = av::av_get_pix_fmt_name(format);
  return name ? name : Format("#%d", int(format));
}

// One plane, each output sample taken from the input sample under its centre.
// A chroma sample's centre is the centre of its block in luma coordinates (the
// part of the block inside the picture, for the last one of an odd size), and
// the bounds are the luma picture's, so chroma follows luma exactly.
void TurnPlane(const AVFrame* in, AVFrame* out, int plane, int shiftW, int shiftH,
               const TRotateGeometry& g, uint8_t fill)
{
  const double s = g.Sine, c = g.Cosine;
  // Size, in luma samples, of one sample of this plane: 1x1 for luma, 2x2 for 4:2:0 chroma.
  const double blockW = double(1 << shiftW), blockH = double(1 << shiftH);
  const double inW = in->width, inH = in->height;
  // Rounded up, so the last column and row of an odd size are written too.
  const int width = AV_CEIL_RSHIFT(out->width, shiftW);
  const int height = AV_CEIL_RSHIFT(out->height, shiftH);
  // Centre of the part of the last block that lies inside the picture. For an output 5 wide with
  // shiftW 1 there are 3 chroma columns, and (4 + 5) / 2 = 4.5 is the centre of luma column 4.
  // With shift 0 it equals col + 0.5, as for every other column.
  const double lastX = (double((width - 1) << shiftW) + out->width) / 2;
  const double lastY = (double((height - 1) << shiftH) + out->height) / 2;
  const uint8_t* src = in->data[plane];
  const ptrdiff_t srcPitch = in->linesize[plane];
  for (int row = 0; row < height; ++row) {
    uint8_t* dst = out->data[plane] + ptrdiff_t(row) * out->linesize[plane];
    const double dy = (row + 1 < height ? (row + 0.5) * blockH : lastY) - g.YOffset;
    for (int col = 0; col < width; ++col) {
      const double dx = (col + 1 < width ? (col + 0.5) * blockW : lastX) - g.XOffset;
      // Inverse rotation: dx and dy are measured from where the input's top-left corner lands, and
      // x and y are the input point that maps there.
      const double x = dy * s + dx * c;
      const double y = dy * c - dx * s;
      // Points outside the input get the fill. Inside, x and y are non-negative, so int() floors
      // them and the shift maps luma coordinates to this plane.
      if (x >= 0 && x < inW && y >= 0 && y < inH)
        dst[col] = src[ptrdiff_t(int(y) >> shiftH) * srcPitch + (int(x) >> shiftW)];
      else
        dst[col] = fill;
    }
  }
}

}  // namespace

// Example: 45 degrees on 4x2 gives Sine = Cosine ≈ 0.7071, XOffset ≈ 1.414 and YOffset = 0. Width
// is floor(2.828 + 1.414) = 4 and Height is floor(1.414 + 2.828) = 4.
TRotateGeometry RotateGeometry(int angle, int width, int height)
{
  TRotateGeometry g;
  const long double radians = angle * 3.14159265358979323846264338327950288L / 180;
  g.Sine = float(std::sin(radians));
  g.Cosine = float(std::cos(radians));
  const double w = width, h = height, s = g.Sine, c = g.Cosine;
  // Each term is clipped at zero and rounded to float before summing, so the size comes from the
  // same 32-bit values that are stored.
  auto positive = [](double v) { return double(float(std::max(v, 0.0))); };
  g.XOffset = float(positive(h * s) + positive(-w * c));
  g.YOffset = float(positive(-h * c) + positive(-w * s));
  g.Width = int(std::floor(positive(w * c) + positive(-h * s) + double(g.XOffset)));
  g.Height = int(std::floor(positive(h * c) + positive(w * s) + double(g.YOffset)));
  return g;
}

int TRotateFilter::ParseAngle(const std::string& args)
{
  if (args.empty())
    return DefaultAngle;
  const char* first = args.data();
  const char* last = first + args.size();
  while (first < last && (*first == ' ' || *first == '\t'))
    ++first;
  while (last > first && (last[-1] == ' ' || last[-1] == '\t'))
    --last;
  // from_chars accepts no '+', so one leading '+' is skipped; '+-5' and a lone '+' are left to
  // fail.
  if (first < last && *first == '+' && last - first > 1 && first[1] != '-')
    ++first;
  int angle = 0;
  const auto [end, ec] = std::from_chars(first, last, angle, 10);
  // Rejects blank-only text (only truly empty args give the default), trailing characters, and
  // values beyond int, which from_chars reports as out of range.
  if (first == last || ec != std::errc() || end != last)
    throw EConvertError(Format("'%s' is not a valid integer value", args.c_str()));
  return angle;
}

void TRotateFilter::SetAngle(int angle)
{
  FAngle = angle;
  // Now unconfigured: Filter's Configured() check makes the next picture run Config with the new
  // angle.
  FFormat = AV_PIX_FMT_NONE;
  FInWidth = FInHeight = 0;
  FGeometry = TRotateGeometry();
}

const AVPixelFormat* TRotateFilter::PixelFormats()
{
  return RotateFormats;
}

bool TRotateFilter::Accepts(AVPixelFormat format)
{
  for (const AVPixelFormat* f = RotateFormats; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == format)
      return true;
  return false;
}

int TRotateFilter::Fail(int code, const std::string& msg)
{
  FLastErrMsg = msg;
  return code;
}

int TRotateFilter::Config(int width, int height, AVPixelFormat format)
{
  GlobalLoader().CheckLibAV({avUtil});
  // Cleared first, so any failure below leaves the filter unconfigured and the next picture
  // retries.
  FFormat = AV_PIX_FMT_NONE;
  if (!Accepts(format))
    return Fail(AVERROR(EINVAL), Format("The rotate filter does not support the pixel format %s.",
                                        PixFmtName(format).c_str()));
  if (width <= 0 || height <= 0 || av::av_image_check_size(unsigned(width), unsigned(height), 0, nullptr) < 0)
    return Fail(AVERROR(EINVAL), Format("Invalid picture size %dx%d for the rotate filter.", width, height));
  const TRotateGeometry g = RotateGeometry(FAngle, width, height);
  // The turned size is checked as well, since it can exceed the input's: 4x2 at 45 degrees becomes
  // 4x4.
  if (g.Width <= 0 || g.Height <= 0 ||
      av::av_image_check_size(unsigned(g.Width), unsigned(g.Height), 0, nullptr) < 0)
    return Fail(AVERROR(EINVAL), Format("The rotate filter cannot turn a %dx%d picture by %d degrees.",
                                        width, height, FAngle));
  int shiftW = 0, shiftH = 0;
  av::av_pix_fmt_get_chroma_sub_sample(format, &shiftW, &shiftH);
  FChromaShiftW = shiftW;
  FChromaShiftH = shiftH;
  // Luma 16 with neutral chroma 128 for the area the turned picture leaves uncovered.
  FFill[0] = 16;
  FFill[1] = FFill[2] = 128;
  FInWidth = width;
  FInHeight = height;
  FGeometry = g;
  FFormat = format;
  return 0;
}

AVRational TRotateFilter::OutputSampleAspectRatio(AVRational input) const
{
  // A zero numerator means an unset ratio and is kept. Example: 4:3 at 90 degrees becomes 3:4; at
  // 180 or -180 it stays 4:3, since -180 % 180 is 0.
  if (input.num == 0 || FAngle % 180 == 0)
    return input;
  return AVRational{input.den, input.num};
}

int TRotateFilter::Filter(const AVFrame* in, AVFrame* out)
{
  if (!in || !out || !in->data[0])
    return Fail(AVERROR(EINVAL), "The rotate filter needs an input picture and an output frame.");
  int ret;
  // A change of size or format since the last picture reruns Config, so a stream may change
  // resolution midway.
  if (!Configured() || in->width != FInWidth || in->height != FInHeight || in->format != FFormat) {
    ret = Config(in->width, in->height, AVPixelFormat(in->format));
    if (ret < 0)
      return ret;
  }
  const int width = OutputWidth(), height = OutputHeight();
  // An out with no buffer gets one of the output size; align 0 lets av_frame_get_buffer pick the
  // alignment.
  if (!out->buf[0] && !out->data[0]) {
    out->width = width;
    out->height = height;
    out->format = FFormat;
    ret = av::av_frame_get_buffer(out, 0);
    if (ret < 0)
      return Fail(ret, Format("Cannot allocate the turned picture (%dx%d): %s", width, height,
                              av::err2str(ret).c_str()));
  } else {
    if (out->width != width || out->height != height || out->format != FFormat)
      return Fail(AVERROR(EINVAL),
                  Format("The turned picture must be %dx%d %s, not %dx%d %s.", width, height,
                         PixFmtName(FFormat).c_str(), out->width, out->height,
                         PixFmtName(AVPixelFormat(out->format)).c_str()));
    // A shared buffer is copied first, so writing it leaves other frames that hold it unchanged.
    ret = av::av_frame_make_writable(out);
    if (ret < 0)
      return Fail(ret, Format("Cannot write the turned picture: %s", av::err2str(ret).c_str()));
  }
  // Done before the next two lines, which replace the ratio and cropping this brings from in.
  ret = av::av_frame_copy_props(out, in);
  if (ret < 0)
    return Fail(ret, Format("Cannot copy the picture's properties: %s", av::err2str(ret).c_str()));
  out->sample_aspect_ratio = OutputSampleAspectRatio(in->sample_aspect_ratio);
  // The input's cropping does not apply to the turned picture.
  out->crop_top = out->crop_bottom = out->crop_left = out->crop_right = 0;

  TurnPlane(in, out, 0, 0, 0, FGeometry, uint8_t(FFill[0]));
  for (int plane = 1; plane < 3; ++plane)
    TurnPlane(in, out, plane, FChromaShiftW, FChromaShiftH, FGeometry, uint8_t(FFill[plane]));
  return 0;
}

// ---- the chain splitter ------------------------------------------------------

namespace {

// A [name] label found by ScanChain; Begin and End are offsets into the chain text.
struct TChainLabel {
  size_t Begin;  // at '['
  size_t End;    // after ']'
  std::string Name;
  bool Leading;  // nothing but white space and labels before it in its filter
};

struct TChainSegment {
  size_t Begin;
  size_t End;
  std::vector<TChainLabel> Labels;
};

bool IsSpace(char ch)
{
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

// Cuts the text at its commas, leaving quoted ('...') and escaped (\,) ones
// alone, as libavfilter's graph parser reads them. plain[i] tells whether
// character i stands outside quotes and escapes.
struct TChainScan {
  std::vector<TChainSegment> Segments;
  std::vector<bool> Plain;
  bool Semicolon = false;
};

// A single pass tracks three states: inside quotes, inside a label (from '[' to ']'), and whether
// the current segment has filter text yet. Quote marks, backslashes and escaped characters stay
// non-plain. Example: "[in]scale=2:2, rotate [out]" gives two segments, the first with a leading
// "in" label and the second with a trailing "out".
TChainScan ScanChain(const std::string& text)
{
  TChainScan scan;
  scan.Plain.assign(text.size(), false);
  TChainSegment segment{0, 0, {}};
  bool quoted = false, sawFilter = false;
  size_t labelBegin = std::string::npos;
  std::string labelName;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      if (ch == '\'')
        quoted = false;
      else if (labelBegin != std::string::npos)
        labelName += ch;
      continue;
    }
    if (ch == '\\') {
      if (i + 1 < text.size()) {
        ++i;
        if (labelBegin != std::string::npos)
          labelName += text[i];
      }
      // Escaped text outside a label counts as filter text, so labels after it are no longer
      // leading.
      if (labelBegin == std::string::npos)
        sawFilter = true;
      continue;
    }
    if (ch == '\'') {
      quoted = true;
      if (labelBegin == std::string::npos)
        sawFilter = true;
      continue;
    }
    scan.Plain[i] = true;
    if (labelBegin != std::string::npos) {
      if (ch == ']') {
        segment.Labels.push_back(TChainLabel{labelBegin, i + 1, labelName, !sawFilter});
        labelBegin = std::string::npos;
      } else {
        labelName += ch;
      }
    } else if (ch == '[') {
      labelBegin = i;
      labelName.clear();
    } else if (ch == ',') {
      segment.End = i;
      scan.Segments.push_back(segment);
      segment = TChainSegment{i + 1, 0, {}};
      // Each comma starts a new filter, whose labels count as leading until its first non-space
      // character.
      sawFilter = false;
    } else if (ch == ';') {
      scan.Semicolon = true;
    } else if (!IsSpace(ch)) {
      sawFilter = true;
    }
  }
  // The last segment runs to the end of the text, so n plain commas always give n + 1 segments.
  segment.End = text.size();
  scan.Segments.push_back(segment);
  return scan;
}

// The filter's text without the [in]/[out] labels and the plain white space
// around it.
std::string SegmentText(const std::string& text, const TChainScan& scan, const TChainSegment& seg)
{
  // Leading labels move the start past them and trailing ones move the end before them. Only plain
  // white space is then trimmed, so an escaped space at either end is kept.
  size_t begin = seg.Begin, end = seg.End;
  for (const TChainLabel& label : seg.Labels) {
    if (label.Leading)
      begin = std::max(begin, label.End);
    else
      end = std::min(end, label.Begin);
  }
  while (begin < end && scan.Plain[begin] && IsSpace(text[begin]))
    ++begin;
  while (end > begin && scan.Plain[end - 1] && IsSpace(text[end - 1]))
    --end;
  return text.substr(begin, end - begin);
}

std::string JoinSegments(const std::string& text, const TChainScan& scan, size_t from, size_t to)
{
  std::string result;
  for (size_t i = from; i < to; ++i) {
    if (!result.empty())
      result += ',';
    result += SegmentText(text, scan, scan.Segments[i]);
  }
  return result;
}

// The argument text of a filter, read as libavfilter's graph parser reads it.
std::string FilterArgs(const std::string& filterText)
{
  const char* p = filterText.c_str();
  // av_get_token reads up to any of the given characters, removing quotes and escapes. The name is
  // read only to move p past it.
  const TAVMemoryPtr<char> name(av::av_get_token(&p, "=,;["));  // read past
  if (*p != '=')
    return "";
  ++p;
  const TAVMemoryPtr<char> args(av::av_get_token(&p, "[],;"));
  return args ? args.get() : "";
}

int Count(const TFilterInOutPtr& list)
{
  int n = 0;
  for (const AVFilterInOut* p = list.get(); p; p = p->next)
    ++n;
  return n;
}

}  // namespace

int SplitRotateChain(const std::string& filters, TRotateChainSplit& split, std::string& errMsg)
{
  split = TRotateChainSplit();
  // A cheap text test first: a chain without the word needs neither libavfilter nor a parse. A
  // mere substring match, such as a longer filter name, is settled by the graph below.
  if (filters.find("rotate") == std::string::npos)
    return 0;
  GlobalLoader().CheckLibAV({avUtil, avFilter});

  TFilterGraphPtr graph(av::avfilter_graph_alloc());
  if (!graph) {
    errMsg = "Cannot allocate a filter graph.";
    return AVERROR(ENOMEM);
  }
  TFilterInOutPtr inputs, outputs;
  const int ret = av::avfilter_graph_parse2(graph.get(), filters.c_str(), InOut(inputs), InOut(outputs));
  if (ret < 0) {
    errMsg = Format("Cannot parse the video filters \"%s\": %s", filters.c_str(), av::err2str(ret).c_str());
    return ret;
  }

  int found = -1;
  for (unsigned i = 0; i < graph->nb_filters; ++i) {
    if (std::string(graph->filters[i]->filter->name) == "rotate") {
      found = int(i);
      break;
    }
  }
  if (found < 0)
    return 0;

  const TChainScan scan = ScanChain(filters);
  // found indexes the graph's filters but is used below as a segment index. A simple chain
  // therefore needs one segment per filter and one open pad at each end.
  bool simple = !scan.Semicolon && scan.Segments.size() == graph->nb_filters &&
                Count(inputs) == 1 && Count(outputs) == 1;
  for (unsigned i = 0; simple && i < graph->nb_filters; ++i)
    simple = graph->filters[i]->nb_inputs == 1 && graph->filters[i]->nb_outputs == 1;
  for (size_t i = 0; simple && i < scan.Segments.size(); ++i) {
    for (const TChainLabel& label : scan.Segments[i].Labels) {
      const bool in = label.Leading && i == 0 && label.Name == "in";
      const bool out = !label.Leading && i + 1 == scan.Segments.size() && label.Name == "out";
      if (!in && !out)
        simple = false;
    }
  }
  if (!simple) {
    errMsg = Format("\"rotate\" can only be used in a simple chain of video filters (separated by "
                    "commas, no labels but [in] and [out]): \"%s\"",
                    filters.c_str());
    return AVERROR(EINVAL);
  }

  split.Found = true;
  split.Before = JoinSegments(filters, scan, 0, size_t(found));
  split.Args = FilterArgs(SegmentText(filters, scan, scan.Segments[size_t(found)]));
  split.After = JoinSegments(filters, scan, size_t(found) + 1, scan.Segments.size());
  return 0;
}
