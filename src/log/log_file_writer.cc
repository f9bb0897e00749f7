#include "log/log_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "log/sys.h"

namespace plx::log {

namespace {

constexpr mode_t kFileMode = 0640;
// The error of closing a writer with no file open: a fixed text, not the C library's
// capitalised one.
constexpr char kInvalidArgument[] = "invalid argument";

core::Error ErrnoError(const char* op, const std::string& name, int err) {
  return core::Error(std::string(op) + " " + name + ": " + ErrnoText(err));
}

}  // namespace

core::Result<std::unique_ptr<LogFileWriter>> LogFileWriter::New(std::string name, Options options,
                                                                core::Clock& clock) {
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(std::move(name), options, clock));
  if (core::Error err = w->Check(0)) return err;
  return w;
}

LogFileWriter::LogFileWriter(std::string name, Options options, core::Clock& clock)
    : name_(std::move(name)), options_(options), clock_(clock) {}

LogFileWriter::~LogFileWriter() {
  CloseQuietly();
}

core::Result<size_t> LogFileWriter::Write(std::string_view data) {
  if (core::Error err = Check(data.size())) return err;
  if (int err = WriteAll(fd_, data)) return ErrnoError("write", name_, err);
  return data.size();
}

core::Error LogFileWriter::Close() {
  if (fd_ < 0) return core::Error(kInvalidArgument);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return ErrnoError("close", name_, errno);
  return {};
}

void LogFileWriter::CloseQuietly() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

core::Error LogFileWriter::Check(size_t coming) {
  if (fd_ >= 0) {
    struct stat st {};
    if (::stat(name_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // Deleted, moved away or replaced: the name now needs a file of its own.
      CloseQuietly();
    } else if (options_.MaxSize > 0 &&
               static_cast<int64_t>(st.st_size) + static_cast<int64_t>(coming) > options_.MaxSize) {
      CloseQuietly();
      Rotate(clock_.Now());
    }
  }
  if (fd_ < 0) return Open();
  return {};
}

core::Error LogFileWriter::Open() {
  int fd = ::open(name_.c_str(), O_APPEND | O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return ErrnoError("open", name_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("stat", name_, err);
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // A failed redirection leaves the descriptor where it was; logging goes on regardless.
  if (options_.CaptureStderr) ::dup2(fd_, STDERR_FILENO);
  if (options_.CaptureStdout) ::dup2(fd_, STDOUT_FILENO);
  return {};
}

void LogFileWriter::Rotate(std::chrono::system_clock::time_point now) {
  std::optional<std::vector<BackupInfo>> listed;
  if (options_.MaxBackups > 0) {
    listed = ListBackups(name_);
    // Make room so that at most MaxBackups remain once this rotation adds one.
    for (size_t i = static_cast<size_t>(options_.MaxBackups) - 1; i < listed->size(); ++i) {
      std::remove(BackupName(name_, (*listed)[i]).c_str());
    }
  }
  std::string ts = BackupTimestamp(now);
  if (!last_) {
    // First rotation of this process: continue the numbering of what is on disk.
    if (!listed) listed = ListBackups(name_);
    last_ = listed->empty() ? BackupInfo{} : listed->front();
  }
  if (last_->ts == ts) {
    ++last_->index;
  } else {
    last_ = BackupInfo{ts, 0};
  }
  std::rename(name_.c_str(), BackupName(name_, *last_).c_str());
}

}  // namespace plx::log
