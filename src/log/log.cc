#include "log/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "core/mutex.h"
#include "log/line_writer.h"
#include "log/sinks.h"
#include "log/syslog_sink.h"

namespace plx::log {

namespace {

constexpr std::array<std::string_view, 8> kLevelNames = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                         "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

// Guards changes of the level and of the line writer, so that a switch of output
// keeps the flags the level has set.
core::Mutex& StateMutex() {
  static auto* mu = new core::Mutex;
  return *mu;
}

// The current line writer. Writers are never freed: a thread may still be writing
// through one that was just replaced. Standard error with date and time at start.
std::atomic<LineWriter*>& WriterSlot() {
  static std::atomic<LineWriter*> slot{
      new LineWriter(std::make_unique<FdSink>(STDERR_FILENO), LineWriter::kStdFlags)};
  return slot;
}

LineWriter& CurrentWriter() {
  return *WriterSlot().load(std::memory_order_acquire);
}

// Replaces the line writer by one writing to `sink` with the flags `adjust` makes of
// the current ones. The replaced writer stays reachable for the rest of the process.
void Install(std::unique_ptr<LineSink> sink, unsigned (*adjust)(unsigned)) {
  static auto* retired = new std::vector<LineWriter*>;
  core::MutexLock lock(StateMutex());
  LineWriter* old = WriterSlot().load(std::memory_order_acquire);
  retired->push_back(old);
  WriterSlot().store(new LineWriter(std::move(sink), adjust(old->flags())),
                     std::memory_order_release);
}

// Forwards to whichever line writer is current, so that a reference taken before an
// output switch keeps working after it.
class RawWriter final : public core::Logger {
 public:
  void PrintMessage(std::string_view msg) override { CurrentWriter().PrintMessage(msg); }
  void FatalMessage(std::string_view msg) override { CurrentWriter().FatalMessage(msg); }
  void PanicMessage(std::string_view msg) override { CurrentWriter().PanicMessage(msg); }
  void PrintMessageAt(std::string_view msg, const std::source_location& where) override {
    CurrentWriter().PrintMessageAt(msg, where);
  }
  void FatalMessageAt(std::string_view msg, const std::source_location& where) override {
    CurrentWriter().FatalMessageAt(msg, where);
  }
  void PanicMessageAt(std::string_view msg, const std::source_location& where) override {
    CurrentWriter().PanicMessageAt(msg, where);
  }
};

}  // namespace

std::string_view LevelName(LogLevel level) {
  int n = static_cast<int>(level);
  if (n < 0 || n >= static_cast<int>(kLevelNames.size())) return "UNKNOWN";
  return kLevelNames[static_cast<size_t>(n)];
}

void SetLevel(int level) {
  level =
      std::clamp(level, static_cast<int>(LogLevel::kDisabled), static_cast<int>(LogLevel::kSource));
  core::MutexLock lock(StateMutex());
  LineWriter& w = CurrentWriter();
  if (level == static_cast<int>(LogLevel::kSource)) {
    level = static_cast<int>(LogLevel::kDebug);
    w.SetFlags(w.flags() | LineWriter::kShortFile);
  } else {
    w.SetFlags(w.flags() & ~LineWriter::kShortFile);
  }
  detail::gLevel.store(level, std::memory_order_relaxed);
}

LogLevel GetLevel() {
  return static_cast<LogLevel>(detail::gLevel.load(std::memory_order_relaxed));
}

core::Error UseLogfile(const std::string& path, const Options& options) {
  auto file = LogFileWriter::New(path, options);
  if (!file.ok()) return file.error();
  Install(std::make_unique<LogFileSink>(std::move(file).value()),
          [](unsigned flags) { return flags; });
  return {};
}

core::Error UseSyslog(const std::string& tag) {
  return detail::UseSyslogAt(tag, SystemLogSocket());
}

core::Logger& RawLineWriter() {
  static auto* raw = new RawWriter;
  return *raw;
}

namespace detail {

LineWriter& CurrentLineWriter() {
  return CurrentWriter();
}

core::Error UseSyslogAt(const std::string& tag, const std::string& socketPath) {
  auto sink = SyslogSink::Open(tag, socketPath);
  if (!sink.ok()) return sink.error();
  Install(std::move(sink).value(), [](unsigned flags) {
    return flags & ~(LineWriter::kDate | LineWriter::kTime | LineWriter::kMicroseconds);
  });
  return {};
}

void Emit(LogLevel tag, std::string_view msg, const std::source_location* where) {
  fmt::memory_buffer buf;
  auto out = std::back_inserter(buf);
  if (gLevel.load(std::memory_order_relaxed) < static_cast<int>(LogLevel::kInfo)) {
    fmt::format_to(out, "[{}] {}", LevelName(tag), msg);
  } else {
    fmt::format_to(out, "[{}] pid[{}] {}", LevelName(tag), ::getpid(), msg);
  }
  CurrentWriter().Output(std::string_view(buf.data(), buf.size()), where);
}

void EmitFatal(std::string_view msg, const std::source_location* where) {
  ArmFatalWatchdog();
  if (Enabled(LogLevel::kFatal)) Emit(LogLevel::kFatal, msg, where);
  ExitFatal();
}

void EmitPanic(std::string_view msg, const std::source_location* where) {
  if (Enabled(LogLevel::kError)) Emit(LogLevel::kError, msg, where);
  throw PanicException(msg);
}

}  // namespace detail

}  // namespace plx::log
