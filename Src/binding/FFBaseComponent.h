// The common base of the library's components, seek flags and the event
// raised before a file's streams are probed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "binding/Base.h"

struct AVFormatContext;

enum TSeekFlag { sfBackward, sfByte, sfAny, sfFrame };

// A set of TSeekFlag; its bits equal the media libraries' AVSEEK_FLAG_* values.
class TSeekFlags {
 public:
  constexpr TSeekFlags() = default;
  constexpr TSeekFlags(std::initializer_list<TSeekFlag> flags)
  {
    for (TSeekFlag f : flags)
      bits_ |= 1u << f;
  }
  constexpr bool Has(TSeekFlag f) const { return bits_ & (1u << f); }
  constexpr unsigned Bits() const { return bits_; }

 private:
  unsigned bits_ = 0;
};

int SeekFlagsToAV(TSeekFlags flags);

using TBeforeFindStreamInfoEvent = std::function<void(void* sender, AVFormatContext* formatContext)>;

// Shows the about box; installed by the GUI library. Arguments: name, version.
using TAboutHook = std::function<void(const std::string& name, const std::string& version)>;
void SetAboutHook(TAboutHook hook);

class TFFBaseComponent : public TComponent {
 public:
  explicit TFFBaseComponent(TComponent* owner = nullptr);
  ~TFFBaseComponent() override;

  const std::string& About() const { return FAbout; }
  void SetAbout(const std::string& value) { FAbout = value; }
  const std::string& Version() const { return FVersion; }
  // Milliseconds; 0 means no time-out.
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int value) { FReadTimeout = value; }
  int WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int value) { FWriteTimeout = value; }

  std::string ClassName() const override { return "TFFBaseComponent"; }
  // Opens the about box (through the GUI's hook) with ClassName minus its "T".
  void ShowAbout();

 protected:
  std::string FAbout;
  std::string FVersion;
  int FReadTimeout;
  int FWriteTimeout;
};

// 1 when a debugger is attached, else 0; used only for the default time-outs.
int DebuggerPresent();
