/*
 * Builds each line in a local buffer from one reading of the flags and takes the lock just for the
 * sink call, so threads format in parallel. The clock is read before the lock, so lines can reach
 * the sink out of time order. Fatal and panic forms share this path and differ in what follows it:
 * process exit or a throw.
 */
#include "log/line_writer.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <iterator>
#include <utility>

#include "log/fault.h"
#include "log/sys.h"

namespace plx::log {

namespace {

void AppendHeader(fmt::memory_buffer& buf, unsigned flags,
                  std::chrono::system_clock::time_point now, const std::source_location* where) {
  auto out = std::back_inserter(buf);
  if (flags & (LineWriter::kDate | LineWriter::kTime | LineWriter::kMicroseconds)) {
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&secs, &tm);
    if (flags & LineWriter::kDate) {
      fmt::format_to(out, "{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    // Microseconds alone bring the hh:mm:ss part with them, since the fraction is appended to it.
    if (flags & (LineWriter::kTime | LineWriter::kMicroseconds)) {
      fmt::format_to(out, "{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flags & LineWriter::kMicroseconds) {
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch() %
                                                                            std::chrono::seconds(1))
                          .count();
        if (micros < 0) micros += 1000000;  // times before the epoch
        // Padded to six digits: 1500 microseconds print as .001500.
        fmt::format_to(out, ".{:06d}", micros);
      }
      buf.push_back(' ');
    }
  }
  if ((flags & LineWriter::kShortFile) && where != nullptr) {
    fmt::format_to(out, "{}:{}: ", BaseName(where->file_name()), where->line());
  }
}

}  // namespace

LineWriter::LineWriter(std::unique_ptr<LineSink> sink, unsigned flags, core::Clock& clock)
    : sink_(std::move(sink)), flags_(flags), clock_(clock) {}

void LineWriter::Output(std::string_view msg, const std::source_location* where) {
  // Read once, so a concurrent SetFlags cannot ask for a date after the clock call was skipped.
  unsigned flags = this->flags();
  std::chrono::system_clock::time_point now{};
  if (flags & (kDate | kTime | kMicroseconds)) now = clock_.Now();
  fmt::memory_buffer buf;
  AppendHeader(buf, flags, now, where);
  buf.append(msg);
  // empty() is tested first because back() on an empty view is undefined.
  if (msg.empty() || msg.back() != '\n') buf.push_back('\n');
  core::MutexLock lock(mu_);
  sink_->WriteLine(std::string_view(buf.data(), buf.size()));
}

void LineWriter::FatalMessage(std::string_view msg) {
  // Armed first, since waiting for the lock can block as well as the write.
  ArmFatalWatchdog();
  Output(msg, nullptr);
  ExitFatal();
}

void LineWriter::FatalMessageAt(std::string_view msg, const std::source_location& where) {
  ArmFatalWatchdog();
  Output(msg, &where);
  ExitFatal();
}

void LineWriter::PanicMessage(std::string_view msg) {
  Output(msg, nullptr);
  throw PanicException(msg);
}

void LineWriter::PanicMessageAt(std::string_view msg, const std::source_location& where) {
  Output(msg, &where);
  // Output has released the lock by now, so unwinding starts without it.
  throw PanicException(msg);
}

}  // namespace plx::log
