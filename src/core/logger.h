// Logger: the core logger interface, the small logger interface handed to components that log but
// must not depend on the process-wide logger (listeners, accumulator). Three things implement it:
// NopLogger, the process-wide logger's forwarding value, and the raw line writer (whose lines carry
// date and time but no level tag and are never filtered).
//
// Formatted forms take {fmt} format strings. Print joins operands the way the plain
// print rule does (a blank only between two operands of which neither is text); Println
// separates every operand by a blank. Threads: implementations are safe from any thread.
//
// Every form also records the position of the statement that called it (captured as a
// default argument at the call site, so it costs nothing to compute); loggers that can
// show source positions override the *At hooks, the others ignore the position.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <iterator>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace plx::core {

namespace detail {

template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// One operand of an operand form with the position of the statement that passed it.
// It refers to the operand, so it lives only as long as the call that received it.
class OperandAt {
 public:
  template <class T>
  OperandAt(const T& v,  // NOLINT: implicit so that call sites pass plain operands
            std::source_location where = std::source_location::current())
      : value_(&v), append_(&AppendOne<T>), text_(kIsText<T>), where_(where) {}

  void AppendTo(std::string& out) const { append_(value_, out); }
  bool text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  template <class T>
  static void AppendOne(const void* v, std::string& out) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(v));
  }

  const void* value_;
  void (*append_)(const void*, std::string&);
  bool text_;
  std::source_location where_;
};

// A format string checked at compile time against the operand types, with the position
// of the statement that passed it. fmt::runtime(...) strings are checked when used.
template <class... A>
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s,  // NOLINT: implicit so that call sites pass literals
                     std::source_location at = std::source_location::current())
      : format(s), where(at) {}
  FormatAt(fmt::format_string<A...> s,  // NOLINT: a format string passed on by a wrapper
           std::source_location at = std::source_location::current())
      : format(s), where(at) {}
  FormatAt(decltype(fmt::runtime("")) s,  // NOLINT
           std::source_location at = std::source_location::current())
      : format(s), where(at) {}

  fmt::format_string<A...> format;
  std::source_location where;
};

// The format parameter of a formatted form: the operand types are deduced from the
// operands only.
template <class... A>
using FormatStringAt = FormatAt<std::type_identity_t<A>...>;

// Joins operands as the plain print form does: a blank between two operands only
// when neither of them is text.
inline std::string JoinPlain(std::initializer_list<OperandAt> operands) {
  std::string out;
  bool prevText = true;
  bool first = true;
  for (const OperandAt& op : operands) {
    if (!first && !op.text() && !prevText) out += ' ';
    op.AppendTo(out);
    prevText = op.text();
    first = false;
  }
  return out;
}

// Joins operands separated by single blanks.
inline std::string JoinSpaced(std::initializer_list<OperandAt> operands) {
  std::string out;
  bool first = true;
  for (const OperandAt& op : operands) {
    if (!first) out += ' ';
    op.AppendTo(out);
    first = false;
  }
  return out;
}

}  // namespace detail

class Logger {
 public:
  virtual ~Logger() = default;

  // Primitives: one message, already formatted (no trailing newline needed).
  virtual void PrintMessage(std::string_view msg) = 0;
  // Writes the message and ends the process with status 1 (NopLogger: does nothing).
  virtual void FatalMessage(std::string_view msg) = 0;
  // Writes the message and raises a panic (NopLogger: does nothing).
  virtual void PanicMessage(std::string_view msg) = 0;

  // The same primitives with the position of the logging statement; by default the
  // position is dropped. Every form below calls these.
  virtual void PrintMessageAt(std::string_view msg, const std::source_location& where) {
    PrintMessage(msg);
  }
  virtual void FatalMessageAt(std::string_view msg, const std::source_location& where) {
    FatalMessage(msg);
  }
  virtual void PanicMessageAt(std::string_view msg, const std::source_location& where) {
    PanicMessage(msg);
  }
  // A warning, already formatted. Loggers without levels print it like any message;
  // the process-wide logger's forwarding value writes it at WARN.
  virtual void WarnMessageAt(std::string_view msg, const std::source_location& where) {
    PrintMessageAt(msg, where);
  }

  template <class... A>
  void Warnf(detail::FormatStringAt<A...> f, A&&... a) {
    WarnMessageAt(fmt::format(f.format, std::forward<A>(a)...), f.where);
  }

  template <class... A>
  void Print(detail::OperandAt first, const A&... rest) {
    PrintMessageAt(detail::JoinPlain({first, rest...}), first.where());
  }
  void Print(std::source_location where = std::source_location::current()) {
    PrintMessageAt({}, where);
  }
  template <class... A>
  void Printf(detail::FormatStringAt<A...> f, A&&... a) {
    PrintMessageAt(fmt::format(f.format, std::forward<A>(a)...), f.where);
  }
  template <class... A>
  void Println(detail::OperandAt first, const A&... rest) {
    PrintMessageAt(detail::JoinSpaced({first, rest...}), first.where());
  }
  void Println(std::source_location where = std::source_location::current()) {
    PrintMessageAt({}, where);
  }

  template <class... A>
  void Fatal(detail::OperandAt first, const A&... rest) {
    FatalMessageAt(detail::JoinPlain({first, rest...}), first.where());
  }
  void Fatal(std::source_location where = std::source_location::current()) {
    FatalMessageAt({}, where);
  }
  template <class... A>
  void Fatalf(detail::FormatStringAt<A...> f, A&&... a) {
    FatalMessageAt(fmt::format(f.format, std::forward<A>(a)...), f.where);
  }
  template <class... A>
  void Fatalln(detail::OperandAt first, const A&... rest) {
    FatalMessageAt(detail::JoinSpaced({first, rest...}), first.where());
  }
  void Fatalln(std::source_location where = std::source_location::current()) {
    FatalMessageAt({}, where);
  }

  template <class... A>
  void Panic(detail::OperandAt first, const A&... rest) {
    PanicMessageAt(detail::JoinPlain({first, rest...}), first.where());
  }
  void Panic(std::source_location where = std::source_location::current()) {
    PanicMessageAt({}, where);
  }
  template <class... A>
  void Panicf(detail::FormatStringAt<A...> f, A&&... a) {
    PanicMessageAt(fmt::format(f.format, std::forward<A>(a)...), f.where);
  }
  template <class... A>
  void Panicln(detail::OperandAt first, const A&... rest) {
    PanicMessageAt(detail::JoinSpaced({first, rest...}), first.where());
  }
  void Panicln(std::source_location where = std::source_location::current()) {
    PanicMessageAt({}, where);
  }
};

// Logs nothing, and its fatal and panic forms do nothing either.
class NopLogger final : public Logger {
 public:
  void PrintMessage(std::string_view) override {}
  void FatalMessage(std::string_view) override {}
  void PanicMessage(std::string_view) override {}
};

}  // namespace plx::core
