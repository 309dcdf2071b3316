#include "platform/NumberedNames.h"

#include "platform/ReplacementFile.h"

namespace platform {

namespace {

constexpr int kMaxNumbered = 9999;

// A name of the form "stem (k).ext" (k from 1 to 9998, no leading zero):
// root := "stem.ext" and the number after k. Else root := name, 2.
int FirstNumber(const std::string& name, std::string& root)
{
  root = name;
  const size_t slash = name.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = name.find_last_of('.');
  // A leading dot is part of the name, not an extension.
  const size_t cut = dot == std::string::npos || dot <= start ? name.size() : dot;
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
