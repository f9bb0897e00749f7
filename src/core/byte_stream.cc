#include "core/byte_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "core/errno_text.h"

namespace plx::core {

namespace {

// How often a fresh temporary name is tried when the previous one already exists.
constexpr int kTempNameAttempts = 32;

// A temporary file is "<path>" + kTempInfix + kTempDigits lower-case hex digits, made of two
// 32-bit random numbers.
constexpr std::string_view kTempInfix = ".tmp.";
constexpr size_t kTempDigits = 16;
static_assert(sizeof(std::random_device::result_type) * 2 * 2 == kTempDigits);

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether `name` (an entry of the directory of the target) is a temporary name of the
// target whose last path element is `base`.
bool IsTempNameOf(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTempInfix.size() + kTempDigits) return false;
  if (!name.starts_with(base) || name.substr(base.size(), kTempInfix.size()) != kTempInfix) {
    return false;
  }
  for (char c : name.substr(base.size() + kTempInfix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Opens a new file next to `path` whose name nobody else can have chosen in advance, and
// locks it, so that a sweep of abandoned files (in this or another process sharing the
// path) leaves it alone while it is written.
Result<int> CreateTemp(const std::string& path, std::string& tempPath) {
  std::random_device rd;
  int lastErr = EEXIST;
  for (int i = 0; i < kTempNameAttempts; ++i) {
    tempPath = fmt::format("{}{}{:08x}{:08x}", path, kTempInfix, rd(), rd());
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return ErrnoError("open", errno);
      lastErr = errno;
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) {
      // A file system without locks: the file is written unguarded, which only matters
      // if another process sweeps the same directory at this moment.
      return fd;
    }
    // A sweep took the lock between the creation and here and is about to remove the
    // file: take another name.
    lastErr = errno;
    ::close(fd);
  }
  return ErrnoError("open", lastErr);
}

// With `fd` open on `full`: removes the file unless it is not a regular file, is locked by
// its writer, or the name leads to another file by now. True when it was removed.
Result<bool> RemoveIfAbandoned(int fd, const std::string& full) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return ErrnoError("fstat " + full, errno);
  if (!S_ISREG(held.st_mode)) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;  // its writer is still at work
    return ErrnoError("flock " + full, errno);
  }
  // A file put under the name since it was opened is not known to be abandoned.
  struct stat named {};
  if (::lstat(full.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return ErrnoError("lstat " + full, errno);
  }
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return false;
  if (::unlink(full.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return ErrnoError("unlink " + full, errno);
  }
  return true;
}

Result<bool> RemoveIfAbandoned(const std::string& full) {
  const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Gone meanwhile, or a symbolic link (which the writer never makes).
    if (errno == ENOENT || errno == ELOOP) return false;
    return ErrnoError("open " + full, errno);
  }
  Result<bool> removed = RemoveIfAbandoned(fd, full);
  ::close(fd);
  return removed;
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

TempFileSweep RemoveAbandonedTempFiles(const std::string& path) {
  TempFileSweep out;
  const size_t slash = path.rfind('/');
  // The entries are named as the writer names them: with the target's directory as given.
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = path.substr(prefix.size());
  if (base.empty()) return out;
  const std::string dir = DirectoryOf(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) out.error = ErrnoError("opendir " + dir, errno);
    return out;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0 && out.error.ok()) out.error = ErrnoError("readdir " + dir, errno);
      break;
    }
    if (!IsTempNameOf(e->d_name, base)) continue;
    const std::string full = prefix + e->d_name;
    Result<bool> removed = RemoveIfAbandoned(full);
    if (!removed.ok()) {
      if (out.error.ok()) out.error = removed.error();
    } else if (removed.value()) {
      out.removed.push_back(full);
    }
  }
  return out;
}

}  // namespace plx::core
