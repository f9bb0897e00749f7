// The process-wide leveled logger: eight levels, tagged lines, and the switch of its
// output from standard error to the rotating log file or the system log.
//
// A line reads: date, time, [source position,] "[TAG] message" below INFO, or
// "[TAG] pid[N] message" at INFO and above (N read on every line). Families and the
// level from which they write: Debug 6 (DEBUG), Print 4 (INFO), Warn 3 (WARN), Fatal 1
// (FATAL; the process then ends with status 1 at every level, DISABLED included).
// Formatted forms (…f) take {fmt} format strings checked at compile time; plain forms
// join operands with a blank only between two non-text operands; line forms (…ln)
// separate all operands by blanks. At level SOURCE every line shows the position of the
// statement that called the function, captured at the call site.
//
// Threads: the functions may be called from any thread. The level is read without a
// lock and changed under one; the output switch is meant for start-up but is safe at
// any time (writers that were replaced stay alive, so a thread still writing through
// one finishes normally).
#pragma once

#include <atomic>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/logger.h"
#include "log/fault.h"
#include "log/log_file_writer.h"

namespace plx::log {

class LineWriter;

enum class LogLevel : int {
  kDisabled = 0,  // nothing is written (fatal calls still end the process)
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,  // the initial level
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,  // stored as kDebug with source positions on
};

// "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE";
// "UNKNOWN" outside 0..7.
std::string_view LevelName(LogLevel level);

// Sets the level clamped to 0..7. SOURCE stores DEBUG and turns source positions on;
// every other level turns them off.
void SetLevel(int level);
inline void SetLevel(LogLevel level) {
  SetLevel(static_cast<int>(level));
}

// The stored level (never kSource).
LogLevel GetLevel();

// Sends lines to the rotating log file `path` (see log/log_file_writer.h), keeping the
// current flags. On error (the open error, naming the path) nothing changes.
core::Error UseLogfile(const std::string& path, const Options& options = {});

// Sends lines to the local system log tagged `tag`, without date and time (the system
// log stamps its own) and keeping source positions. On error (the local log socket
// accepts no connection) nothing changes.
core::Error UseSyslog(const std::string& tag);

// The process-wide line writer as a core::Logger: its lines carry date and time as the
// output has them but no level tag and no pid, and are never filtered by level. The
// reference stays valid for the life of the process and follows output switches.
core::Logger& RawLineWriter();

namespace detail {

// The operand and format helpers are the core logger's.
using core::detail::FormatStringAt;
using core::detail::JoinPlain;
using core::detail::JoinSpaced;
using core::detail::OperandAt;

inline std::atomic<int> gLevel{static_cast<int>(LogLevel::kInfo)};

inline bool Enabled(LogLevel threshold) {
  return gLevel.load(std::memory_order_relaxed) >= static_cast<int>(threshold);
}

// Writes `msg` tagged with `tag` (and the pid at INFO and above) through the current
// line writer. `where` may be null when the position is unknown.
void Emit(LogLevel tag, std::string_view msg, const std::source_location* where);

// The fatal family: writes at FATAL when enabled, then ends the process.
[[noreturn]] void EmitFatal(std::string_view msg, const std::source_location* where);

// The panic forms of Logger: writes at ERROR when enabled, then throws PanicException.
[[noreturn]] void EmitPanic(std::string_view msg, const std::source_location* where);

// The line writer in use now (for inspecting its flags).
LineWriter& CurrentLineWriter();

// Switches to the system log listening at `socketPath`; UseSyslog uses the platform's.
core::Error UseSyslogAt(const std::string& tag, const std::string& socketPath);

template <class... A>
void Formatted(LogLevel level, const FormatStringAt<A...>& f, A&&... a) {
  if (Enabled(level)) Emit(level, fmt::format(f.format, std::forward<A>(a)...), &f.where);
}

inline void Plain(LogLevel level, std::initializer_list<OperandAt> operands) {
  if (Enabled(level)) Emit(level, JoinPlain(operands), &operands.begin()->where());
}

inline void Spaced(LogLevel level, std::initializer_list<OperandAt> operands) {
  if (Enabled(level)) Emit(level, JoinSpaced(operands), &operands.begin()->where());
}

inline void Empty(LogLevel level, const std::source_location& where) {
  if (Enabled(level)) Emit(level, {}, &where);
}

}  // namespace detail

// Debug: written at DEBUG and SOURCE.
template <class... A>
void Debugf(detail::FormatStringAt<A...> f, A&&... a) {
  detail::Formatted<A...>(LogLevel::kDebug, f, std::forward<A>(a)...);
}
template <class... A>
void Debugln(detail::OperandAt first, const A&... rest) {
  detail::Spaced(LogLevel::kDebug, {first, rest...});
}
inline void Debugln(std::source_location where = std::source_location::current()) {
  detail::Empty(LogLevel::kDebug, where);
}

// Print: written at INFO and above.
template <class... A>
void Printf(detail::FormatStringAt<A...> f, A&&... a) {
  detail::Formatted<A...>(LogLevel::kInfo, f, std::forward<A>(a)...);
}
template <class... A>
void Println(detail::OperandAt first, const A&... rest) {
  detail::Spaced(LogLevel::kInfo, {first, rest...});
}
inline void Println(std::source_location where = std::source_location::current()) {
  detail::Empty(LogLevel::kInfo, where);
}

// Warn: written at WARN and above.
template <class... A>
void Warn(detail::OperandAt first, const A&... rest) {
  detail::Plain(LogLevel::kWarn, {first, rest...});
}
inline void Warn(std::source_location where = std::source_location::current()) {
  detail::Empty(LogLevel::kWarn, where);
}
template <class... A>
void Warnf(detail::FormatStringAt<A...> f, A&&... a) {
  detail::Formatted<A...>(LogLevel::kWarn, f, std::forward<A>(a)...);
}
template <class... A>
void Warnln(detail::OperandAt first, const A&... rest) {
  detail::Spaced(LogLevel::kWarn, {first, rest...});
}
inline void Warnln(std::source_location where = std::source_location::current()) {
  detail::Empty(LogLevel::kWarn, where);
}

// Fatal: written at FATAL and above; the process then ends with status 1 regardless.
template <class... A>
[[noreturn]] void Fatal(detail::OperandAt first, const A&... rest) {
  detail::EmitFatal(detail::JoinPlain({first, rest...}), &first.where());
}
[[noreturn]] inline void Fatal(std::source_location where = std::source_location::current()) {
  detail::EmitFatal({}, &where);
}
template <class... A>
[[noreturn]] void Fatalf(detail::FormatStringAt<A...> f, A&&... a) {
  detail::EmitFatal(fmt::format(f.format, std::forward<A>(a)...), &f.where);
}
template <class... A>
[[noreturn]] void Fatalln(detail::OperandAt first, const A&... rest) {
  detail::EmitFatal(detail::JoinSpaced({first, rest...}), &first.where());
}
[[noreturn]] inline void Fatalln(std::source_location where = std::source_location::current()) {
  detail::EmitFatal({}, &where);
}

}  // namespace plx::log
