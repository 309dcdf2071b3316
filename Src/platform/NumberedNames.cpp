#include "platform/NumberedNames.h"

#include "platform/Platform.h"

namespace platform {

namespace {

constexpr int kMaxNumbered = 9999;
// The longest name a folder holds, in bytes.
constexpr size_t kNameLimit = 255;

// Where the stem of a name's last part starts (after its folder) and where
// it ends (at its extension; a leading dot is part of the name, not an
// extension).
void StemOf(const std::string& name, size_t& start, size_t& cut)
{
  const size_t slash = name.find_last_of('/');
  start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = name.find_last_of('.');
  cut = dot == std::string::npos || dot <= start ? name.size() : dot;
}

// A name of the form "stem (k).ext" (k from 1 to 9998, no leading zero):
// root := "stem.ext" and the number after k. Else root := name, 2.
int FirstNumber(const std::string& name, std::string& root)
{
  root = name;
  size_t start, cut;
  StemOf(name, start, cut);
  if (cut < start + 4 || name[cut - 1] != ')')
    return 2;
  size_t open = cut - 1;
  while (open > start && name[open - 1] >= '0' && name[open - 1] <= '9')
    --open;
  const size_t digits = cut - 1 - open;
  if (digits == 0 || digits > 4 || name[open] == '0' || open < start + 3 || name[open - 1] != '(' ||
      name[open - 2] != ' ')
    return 2;
  const int k = std::stoi(name.substr(open, digits));
  if (k >= kMaxNumbered)
    return 2;
  root = name.substr(0, open - 2) + name.substr(cut);
  return k + 1;
}

}  // namespace

std::string NumberedName(const std::string& name, int n)
{
  size_t start, cut;
  StemOf(name, start, cut);
  const std::string number = " (" + std::to_string(n) + ")";
  std::string stem = name.substr(start, cut - start);
  std::string extension = name.substr(cut);
  // The stem gives way first; an extension alone too long, too.
  if (number.size() + extension.size() >= kNameLimit)
    extension = CutUtf8(extension, kNameLimit - number.size() - 1);
  stem = CutUtf8(stem, kNameLimit - number.size() - extension.size());
  return name.substr(0, start) + stem + number + extension;
}

std::string TakeNumberedName(const std::string& name, const std::function<bool(const std::string&)>& take)
{
  std::string root;
  for (int n = FirstNumber(name, root); n <= kMaxNumbered; ++n) {
    std::string numbered = NumberedName(root, n);
    if (take(numbered))
      return numbered;
  }
  return std::string();
}

}  // namespace platform
