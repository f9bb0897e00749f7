#include "core/byte_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/errno_text.h"

namespace plx::core {

namespace {

// How often a fresh temporary name is tried when the previous one already exists.
constexpr int kTempNameAttempts = 32;

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens a new file next to `path` whose name nobody else can have chosen in advance.
Result<int> CreateTemp(const std::string& path, std::string& tempPath) {
  std::random_device rd;
  for (int i = 0; i < kTempNameAttempts; ++i) {
    tempPath = fmt::format("{}.tmp.{:08x}{:08x}", path, rd(), rd());
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return ErrnoError("open", errno);
  }
  return ErrnoError("open", errno);
}

}  // namespace

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return ErrnoError("read", errno);
  }
}

Error FdWriter::Write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd_, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  size_t take = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), take);
  data_.remove_prefix(take);
  return take;
}

Error StringWriter::Write(const char* data, size_t n) {
  out_->append(data, n);
  return {};
}

Error WriteFileAtomically(const std::string& path, const std::function<Error(ByteWriter&)>& fill) {
  std::string tempPath;
  Result<int> fd = CreateTemp(path, tempPath);
  if (!fd.ok()) return fd.error();

  FdWriter writer(fd.value());
  Error err = fill(writer);
  if (err.ok() && ::fsync(fd.value()) != 0) err = ErrnoError("fsync", errno);
  if (::close(fd.value()) != 0 && err.ok()) err = ErrnoError("close", errno);
  if (err.ok() && ::rename(tempPath.c_str(), path.c_str()) != 0) err = ErrnoError("rename", errno);
  if (!err.ok()) {
    ::unlink(tempPath.c_str());
    return err;
  }
  // Makes the rename itself durable. Some file systems refuse to sync a directory; the
  // new file is in place either way, so that is not reported.
  int dirFd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace plx::core
