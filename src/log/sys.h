// Small POSIX helpers shared by the log writers: the text of an errno value, base names,
// and writing a whole buffer to a descriptor. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace plx::log {

// The platform's text for an errno value ("Invalid argument").
std::string ErrnoText(int err);

// The part of a path after its last '/'.
std::string_view BaseName(std::string_view path);

// Writes all of `data` to `fd`, continuing after short writes and interruptions.
// Returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data);

}  // namespace plx::log
