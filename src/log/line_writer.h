// LineWriter: turns a message into one log line and hands it to its sink. A line is
// the enabled parts in the order date ("YYYY/MM/DD "), local time ("hh:mm:ss ", with
// ".uuuuuu" before the blank when microseconds are on), short source position
// ("file.cc:123: ", when known), then the message, and a closing newline when the
// message lacks one. Each line is formatted into one buffer and delivered in one sink
// call under the writer's lock, so lines from different threads never interleave.
//
// It is also a core::Logger whose lines carry no level tag and are never filtered:
// Fatal writes the line and ends the process with status 1, Panic writes it and
// throws PanicException. Threads: safe from any thread; flags may change while
// others write. Errors: the sink ignores failed writes.
#pragma once

#include <atomic>
#include <memory>
#include <source_location>
#include <string_view>

#include "core/clock.h"
#include "core/logger.h"
#include "core/mutex.h"

namespace plx::log {

// Where finished lines go (a descriptor, the log file, the system log).
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Delivers one line ending in '\n'. Called under the line writer's lock; failures
  // are ignored by the sink.
  virtual void WriteLine(std::string_view line) = 0;
};

class LineWriter final : public core::Logger {
 public:
  static constexpr unsigned kDate = 1u << 0;
  static constexpr unsigned kTime = 1u << 1;
  static constexpr unsigned kMicroseconds = 1u << 2;
  static constexpr unsigned kShortFile = 1u << 3;
  // What a writer starts with: date and time.
  static constexpr unsigned kStdFlags = kDate | kTime;

  // `clock` gives the (wall-clock) time of each line; it must outlive the writer.
  LineWriter(std::unique_ptr<LineSink> sink, unsigned flags,
             core::Clock& clock = core::SystemClock());

  unsigned flags() const { return flags_.load(std::memory_order_relaxed); }
  void SetFlags(unsigned flags) { flags_.store(flags, std::memory_order_relaxed); }

  // Writes `msg` as one line; `where` (null when unknown) shows with kShortFile.
  void Output(std::string_view msg, const std::source_location* where);

  void PrintMessage(std::string_view msg) override { Output(msg, nullptr); }
  void FatalMessage(std::string_view msg) override;
  void PanicMessage(std::string_view msg) override;
  void PrintMessageAt(std::string_view msg, const std::source_location& where) override {
    Output(msg, &where);
  }
  void FatalMessageAt(std::string_view msg, const std::source_location& where) override;
  void PanicMessageAt(std::string_view msg, const std::source_location& where) override;

 private:
  core::Mutex mu_;  // one line at a time into the sink
  const std::unique_ptr<LineSink> sink_ PLX_PT_GUARDED_BY(mu_);
  std::atomic<unsigned> flags_;
  core::Clock& clock_;
};

}  // namespace plx::log
