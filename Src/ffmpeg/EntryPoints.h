// Machinery shared by the per-library entry-point tables.
//
// Each library lists its exports once, as an X-macro. The list declares one
// function pointer per export in namespace av, typed from the installed
// header's own prototype, and drives the binding and unbinding procedures.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/Platform.h"

#define FF_DECLARE_ENTRY(name) extern decltype(&::name) name;
#define FF_DEFINE_ENTRY(name) decltype(&::name) name = nullptr;
#define FF_BIND_ENTRY(name) ::BindEntry(libName, handle, #name, av::name);
#define FF_UNBIND_ENTRY(name) av::name = nullptr;

// An export the library does not have; the loader takes it as its error.
class EMissingEntryPoint : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Binds one export; raises EMissingEntryPoint ("Load function NAME@LIB
// error: REASON") for a mandatory one that is missing.
void BindEntryPoint(const std::string& libName, platform::LibHandle handle, const char* name,
                    bool optional, void*& proc);

template <typename Fn>
void BindEntry(const std::string& libName, platform::LibHandle handle, const char* name, Fn& fn)
{
  void* proc = nullptr;
  BindEntryPoint(libName, handle, name, false, proc);
  fn = reinterpret_cast<Fn>(proc);
}
