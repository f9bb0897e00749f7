// The C library's text for an errno value, and the error value the system-call wrappers
// return. Safe from any thread (strerror itself may share one buffer between threads).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace plx::core {

// "No such file or directory" for ENOENT; unknown values get "Unknown error N".
std::string ErrnoText(int err);

// core::Error "<call>: <ErrnoText(err)>", e.g. "open state.tmp: Permission denied".
Error ErrnoError(std::string_view call, int err);

}  // namespace plx::core
