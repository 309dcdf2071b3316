// The one rule for a free name beside a taken one, shared by the engine's
// placing of a finished file and the window's join name.
#pragma once

#include <functional>
#include <string>

namespace platform {

// "name (n).ext": the n-th free name beside name, the extension kept; the
// name part is cut (between characters) where the whole would pass the
// file system's 255 bytes.
std::string NumberedName(const std::string& name, int n);

// Offers take the numbered names beside name (a path or a bare name) in
// order, until it takes one (returns true): "stem (n).ext" (NumberedName),
// counting on from a number the name has already ("a+b (3).mp4": "a+b
// (4).mp4" first), else from 2, up to 9999. The name taken, or empty.
std::string TakeNumberedName(const std::string& name, const std::function<bool(const std::string&)>& take);

}  // namespace platform
