/*
 * Wraps errno text, path splitting and complete writes as plain functions that report failure by
 * value.
 */
#include "log/sys.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace plx::log {

std::string ErrnoText(int err) {
  return std::generic_category().message(err);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal came before a byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress: give up rather than spin
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace plx::log
