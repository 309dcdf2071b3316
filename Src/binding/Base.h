// Exceptions, printf-style formatting and the component base shared by the
// library's components.
#pragma once

#include <cstdarg>
#include <stdexcept>
#include <string>
#include <vector>

// The library's general exception: programming errors, "Cannot %s while working."
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed assertion: a programming error such as a second logger.
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

// A text that should have been a number.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

// Raises EAssertionFailed with text unless condition holds.
void Require(bool condition, const char* text);

// Owner and name handling of a component: an owner frees what it owns.
class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  // Class name as the component reports it, e.g. "TFFLogger".
  virtual std::string ClassName() const { return "TComponent"; }

 private:
  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> owned_;
};
