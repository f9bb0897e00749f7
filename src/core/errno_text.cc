#include "core/errno_text.h"

#include <string.h>

#include "fmt/format.h"

namespace plx::core {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU variant returns either buf or a static text; both stay valid here.
  return ::strerror_r(err, buf, sizeof buf);
}

Error ErrnoError(std::string_view call, int err) {
  return Error(fmt::format("{}: {}", call, ErrnoText(err)));
}

}  // namespace plx::core
