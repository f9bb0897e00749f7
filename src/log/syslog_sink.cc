#include "log/syslog_sink.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "log/sys.h"

namespace plx::log {

namespace {

constexpr int kPriority = LOG_INFO | LOG_USER;

// Returns 0 when a datagram or stream connection to `path` succeeds, else the errno
// of the datagram attempt (the kind the system log normally uses).
int ProbeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int firstErr = 0;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (firstErr == 0) firstErr = errno;
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    int err = errno;
    ::close(fd);
    if (rc == 0) return 0;
    if (firstErr == 0) firstErr = err;
  }
  return firstErr;
}

}  // namespace

std::string SystemLogSocket() {
  return _PATH_LOG;
}

core::Result<std::unique_ptr<SyslogSink>> SyslogSink::Open(const std::string& tag,
                                                           const std::string& socketPath) {
  if (int err = ProbeSocket(socketPath)) {
    return core::Error("connect to the system log at " + socketPath + ": " + ErrnoText(err));
  }
  // openlog keeps the pointer for the life of the process, so the tag never goes away.
  openlog(strdup(tag.c_str()), LOG_PID, LOG_USER);
  return std::unique_ptr<SyslogSink>(new SyslogSink());
}

void SyslogSink::WriteLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  syslog(kPriority, "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace plx::log
