// CoreLogger: the small logger interface handed to components that log but must not
// depend on the process-wide logger (listeners, accumulator). Three things implement
// it: NopLogger, the process-wide logger's forwarding value, and the raw line writer
// (whose lines carry date and time but no level tag and are never filtered).
//
// Formatted forms take {fmt} format strings. Print joins operands the way the plain
// print rule does (a blank only between two operands of which neither is text); Println
// separates every operand by a blank. Threads: implementations are safe from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace plx::log {

namespace detail {

template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Joins operands as the plain print form does: a blank between two operands only
// when neither of them is text.
template <class... A>
std::string JoinPlain(const A&... a) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&](const auto& v) {
    constexpr bool text = kIsText<std::decay_t<decltype(v)>>;
    if (!first && !text && !prevText) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", v);
    prevText = text;
    first = false;
  };
  (one(a), ...);
  return out;
}

// Joins operands separated by single blanks.
template <class... A>
std::string JoinSpaced(const A&... a) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", v);
    first = false;
  };
  (one(a), ...);
  return out;
}

}  // namespace detail

class CoreLogger {
 public:
  virtual ~CoreLogger() = default;

  // Primitives: one message, already formatted (no trailing newline needed).
  virtual void PrintMessage(std::string_view msg) = 0;
  // Writes the message and ends the process with status 1 (NopLogger: does nothing).
  virtual void FatalMessage(std::string_view msg) = 0;
  // Writes the message and raises a panic (NopLogger: does nothing).
  virtual void PanicMessage(std::string_view msg) = 0;

  template <class... A>
  void Print(const A&... a) {
    PrintMessage(detail::JoinPlain(a...));
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) {
    PrintMessage(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Println(const A&... a) {
    PrintMessage(detail::JoinSpaced(a...));
  }
  template <class... A>
  void Fatal(const A&... a) {
    FatalMessage(detail::JoinPlain(a...));
  }
  template <class... A>
  void Fatalf(fmt::format_string<A...> f, A&&... a) {
    FatalMessage(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Fatalln(const A&... a) {
    FatalMessage(detail::JoinSpaced(a...));
  }
  template <class... A>
  void Panic(const A&... a) {
    PanicMessage(detail::JoinPlain(a...));
  }
  template <class... A>
  void Panicf(fmt::format_string<A...> f, A&&... a) {
    PanicMessage(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Panicln(const A&... a) {
    PanicMessage(detail::JoinSpaced(a...));
  }
};

// Logs nothing, and its fatal and panic forms do nothing either.
class NopLogger final : public CoreLogger {
 public:
  void PrintMessage(std::string_view) override {}
  void FatalMessage(std::string_view) override {}
  void PanicMessage(std::string_view) override {}
};

}  // namespace plx::log
