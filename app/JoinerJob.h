// The join job's texts, as plain functions of the window's settings: the
// output option string, the logo's filter graph, the container extension and
// the join name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The values of the window's setting controls. Indexes are the boxes' list
// indexes (-1 for a typed text that matches no entry); texts are as typed.
struct TJoinSettings {
  int Container = 0;       // ComboBox1
  std::string FrameSize;   // cboFrameSize's text, unchanged
  int Quality = 0;         // ComboBox2
  int Aspect = 0;          // ComboBox3
  std::string FrameRate;   // Edit2's text
  int Volume = 0;          // ComboBox4
  int Rotation = 0;        // ComboBox5
  int Logo = 0;            // ComboBox6
  std::string ProgramFolder;  // where watermark.png lies, with a trailing "/"
};

constexpr int ContainerCount = 7;
constexpr int AudioContainer = 6;  // "音频格式(...)": the ".MP3" entry

// ".3GP" ... ".MP3" for the container index; empty outside the list.
std::string ContainerExtension(int container);

// The aspect box's entries as it shows them, in its order: "普屏 4:3" ...
std::vector<std::string> AspectEntryTexts();

// The display aspect ("4:3") that the aspect entry shows, width and height
// swapped when turned; empty for an index outside the list.
std::string AspectRatio(int entry, bool turned);

// "-c:a libfaac" when that encoder exists, else "-c:a aac -strict experimental".
std::string AudioCodecPiece(bool hasLibfaac);

// The output option string of the join (with the Join flag set beside it).
std::string BuildJoinOptions(const TJoinSettings& settings, bool hasLibfaac);

// The logo's filter graph: the picture programFolder + "watermark.png" laid
// over the top right (logo 1) or top left (logo 2) corner; extra, when not
// empty, is a filter applied to the picture before the logo.
std::string BuildWatermarkFilter(int logo, const std::string& programFolder,
                                 const std::string& extra);

// A text as a filter option value inside a filter graph: escaped for the
// option parser (\ ' :) and then for the graph parser (\ ' [ ] , ;).
std::string EscapeFilterGraphValue(const std::string& text);

// A text as one word of an option string: in double quotes, with quotes and
// the backslashes before them escaped for the command-line splitter.
std::string QuoteCommandLineWord(const std::string& text);

// The base names (no folder, no extension) of the paths joined with "+".
std::string JoinName(const std::vector<std::string>& paths);

// The same within maxBytes: the leading names that fit, then "+N" for the N
// names left out; a first name too long on its own is cut at a character
// boundary.
std::string JoinName(const std::vector<std::string>& paths, size_t maxBytes);

// The longest file name the file system takes, in bytes.
constexpr size_t FileNameLimit = 255;

// The join name for an output with that extension: within the file name
// limit, with room left for the " (N)" of a free name.
std::string OutputJoinName(const std::vector<std::string>& paths, const std::string& extension);

// base + extension, or else the first numbered name beside it that is not
// taken, by the engine's rule (platform::TakeNumberedName: "a+b (3)" counts
// on to "a+b (4)"); empty when none up to 9999 is free.
std::string FreeFileName(const std::string& base, const std::string& extension,
                         const std::function<bool(const std::string&)>& taken);

// The largest numerator of a frame rate, as a reduced fraction, that the
// MPEG-4 encoder takes (its time base is 1/rate with at most 16 bits).
constexpr uint64_t MaxMpeg4RateNumerator = 65535;

// Empty when the text, blanks around it aside, is a frame rate the join's
// MPEG-4 video can take (a number of at least 1 such as 25 or 29.97, whose
// reduced fraction has a numerator up to MaxMpeg4RateNumerator); else the
// message that refuses it.
std::string FrameRateError(const std::string& text);
// Empty when the text, blanks around it aside, is a frame size WxH with both
// above 0 (every entry of the size box is one); else the message.
std::string FrameSizeError(const std::string& text);

// folder + "/" + name, without doubling a trailing "/".
std::string JoinOutputBase(const std::string& folder, const std::string& joinName);
