// Logger: a value with no state that forwards to the process-wide logger (log/log.h),
// for components that want a logger object. As a core::Logger its Print forms write at
// INFO with the tag and pid and its Fatal forms are the fatal family.
//
// Panic, Panicf and Panicln (which the agent does not use) write the message at ERROR
// (when the level is ERROR or above) and then throw PanicException carrying the
// message, so the task that called them unwinds and the robust runner restarts it.
// Threads: as the package functions, safe from any thread.
#pragma once

#include <source_location>
#include <string_view>
#include <utility>

#include "core/logger.h"
#include "log/log.h"

namespace plx::log {

class Logger final : public core::Logger {
 public:
  template <class... A>
  void Debug(detail::OperandAt first, const A&... rest) {
    detail::Plain(LogLevel::kDebug, {first, rest...});
  }
  template <class... A>
  void Debugf(detail::FormatStringAt<A...> f, A&&... a) {
    log::Debugf<A...>(f, std::forward<A>(a)...);
  }
  template <class... A>
  void Debugln(detail::OperandAt first, const A&... rest) {
    log::Debugln(first, rest...);
  }
  template <class... A>
  void Warn(detail::OperandAt first, const A&... rest) {
    log::Warn(first, rest...);
  }
  template <class... A>
  void Warnf(detail::FormatStringAt<A...> f, A&&... a) {
    log::Warnf<A...>(f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnln(detail::OperandAt first, const A&... rest) {
    log::Warnln(first, rest...);
  }

  void PrintMessage(std::string_view msg) override { WriteInfo(msg, nullptr); }
  void FatalMessage(std::string_view msg) override { detail::EmitFatal(msg, nullptr); }
  void PanicMessage(std::string_view msg) override { detail::EmitPanic(msg, nullptr); }
  void PrintMessageAt(std::string_view msg, const std::source_location& where) override {
    WriteInfo(msg, &where);
  }
  void FatalMessageAt(std::string_view msg, const std::source_location& where) override {
    detail::EmitFatal(msg, &where);
  }
  void PanicMessageAt(std::string_view msg, const std::source_location& where) override {
    detail::EmitPanic(msg, &where);
  }
  void WarnMessageAt(std::string_view msg, const std::source_location& where) override {
    if (detail::Enabled(LogLevel::kWarn)) detail::Emit(LogLevel::kWarn, msg, &where);
  }

 private:
  static void WriteInfo(std::string_view msg, const std::source_location* where) {
    if (detail::Enabled(LogLevel::kInfo)) detail::Emit(LogLevel::kInfo, msg, where);
  }
};

}  // namespace plx::log
