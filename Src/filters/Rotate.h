// The "rotate" video step: turns each picture by a whole number of degrees
// about its centre into a picture just large enough to hold the turned one,
// filling the uncovered area with black. libavfilter cannot take filters of
// ours, so the step runs between two filter graphs; SplitRotateChain finds it
// in a -vf chain.
#pragma once

#include <string>

#include "ffmpeg/FFmpegApi.h"

// Size and placement of the turned picture. The trigonometry and the offsets
// are kept as 32-bit floats, as the sizes are derived from them.
struct TRotateGeometry {
  float Sine = 0;
  float Cosine = 1;
  float XOffset = 0;  // the input's top-left corner inside the output
  float YOffset = 0;
  int Width = 0;  // floor(|w cos| + |h sin|)
  int Height = 0; // floor(|h cos| + |w sin|)
};

TRotateGeometry RotateGeometry(int angle, int width, int height);

class TRotateFilter {
 public:
  static constexpr int DefaultAngle = 45;

  TRotateFilter() = default;
  // Init(args); raises EConvertError.
  explicit TRotateFilter(const std::string& args) { Init(args); }

  // The filter's arguments: empty gives 45 degrees, otherwise a signed decimal
  // integer; raises EConvertError("'%s' is not a valid integer value").
  static int ParseAngle(const std::string& args);
  void Init(const std::string& args) { SetAngle(ParseAngle(args)); }

  int Angle() const { return FAngle; }
  // Drops the configuration: the next Config or Filter derives it anew.
  void SetAngle(int angle);

  // The accepted formats, closed by AV_PIX_FMT_NONE: the planar 8-bit YUV
  // family a sink before this step is to be limited to.
  static const AVPixelFormat* PixelFormats();
  static bool Accepts(AVPixelFormat format);

  // Input and output configuration for pictures of this size and format.
  // 0, or AVERROR(EINVAL) with LastErrMsg for a format outside the list or an
  // unusable size; raises Exception when avutil is not loaded.
  int Config(int width, int height, AVPixelFormat format);
  bool Configured() const { return FFormat != AV_PIX_FMT_NONE; }
  int InputWidth() const { return FInWidth; }
  int InputHeight() const { return FInHeight; }
  AVPixelFormat InputFormat() const { return FFormat; }
  int OutputWidth() const { return FGeometry.Width; }
  int OutputHeight() const { return FGeometry.Height; }
  const TRotateGeometry& Geometry() const { return FGeometry; }

  // The input's ratio inverted (n:d becomes d:n) when it is set; 0:x is kept.
  // Half and whole turns keep the ratio, as their pixels keep their shape.
  AVRational OutputSampleAspectRatio(AVRational input) const;

  // Turns one picture. out is either empty (it then gets a buffer of the
  // output size) or already holds a writable-or-copyable buffer of exactly the
  // output size and format; every visible sample of it is written. out also
  // receives in's properties (pts, position, ...) and the ratio above. A picture
  // of another size or format than configured reconfigures first.
  // 0, or a negative AVERROR code with LastErrMsg.
  int Filter(const AVFrame* in, AVFrame* out);

  const std::string& LastErrMsg() const { return FLastErrMsg; }

 private:
  int Fail(int code, const std::string& msg);

  int FAngle = DefaultAngle;
  int FInWidth = 0;
  int FInHeight = 0;
  AVPixelFormat FFormat = AV_PIX_FMT_NONE;
  int FChromaShiftW = 0;  // log2 of the chroma subsampling
  int FChromaShiftH = 0;
  int FFill[3] = {16, 128, 128};
  TRotateGeometry FGeometry;
  std::string FLastErrMsg;
};

// A -vf chain cut around its first "rotate": the filters before it, rotate's
// arguments (unescaped, "" when none are given) and the filters after it.
// Before and After keep their own quoting and escapes, drop the [in] and
// [out] labels and may be empty; After may name "rotate" again.
struct TRotateChainSplit {
  bool Found = false;
  std::string Before;
  std::string Args;
  std::string After;
};

// Finds "rotate" in a chain of video filters by parsing it into a scratch
// graph and reading each filter's name. A chain that names it must be simple:
// filters separated by commas (not quoted or escaped ones), one input and one
// output each, no labels but [in] before the first and [out] after the last.
// 0 (Found tells whether the chain names "rotate"), or a negative AVERROR
// code with errMsg for a chain that does not parse or a complex graph that
// names "rotate". Raises Exception when avfilter is not loaded.
int SplitRotateChain(const std::string& filters, TRotateChainSplit& split, std::string& errMsg);
