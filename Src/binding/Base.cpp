/*
 * Formats printf-style text into strings, raises EAssertionFailed on a failed requirement, and
 * links each component to its owner so that destroying an owner destroys all it owns.
 */
#include "binding/Base.h"

#include <algorithm>
#include <cstdio>

std::string FormatV(const char* format, va_list args)
{
  va_list copy;
  va_copy(copy, args);
  char small[512];
  // A va_list is used up once read, so each pass formats a copy; a result of 512 or more
  // characters takes a second, exact-sized pass.
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0)
    return std::string();
  if (size_t(n) < sizeof small)
    return std::string(small, size_t(n));
  std::string text(size_t(n) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.resize(size_t(n));
  return text;
}

std::string Format(const char* format, ...)
{
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

void Require(bool condition, const char* text)
{
  if (!condition)
    throw EAssertionFailed(text);
}

TComponent::TComponent(TComponent* owner) : owner_(owner)
{
  if (owner_)
    owner_->owned_.push_back(this);
}

TComponent::~TComponent()
{
  // Children remove themselves from owned_ as they go.
  while (!owned_.empty())
    delete owned_.back();
  if (owner_) {
    auto& siblings = owner_->owned_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
}
