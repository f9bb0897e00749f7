// FlagSet: the option registry. Named, typed options that parse themselves from text and
// print themselves as text, an argument-list parser, and the "set" mark of every option
// assigned since the registry was created (by the parser or by Set), which decides the
// precedence of the configuration sources.
//
// Argument syntax: -name or --name; -name=value, or -name value for a non-boolean option;
// a boolean alone means true and takes a value only after "=". Parsing stops at the first
// argument that does not begin with "-", at "-" alone, and after "--"; what remains is
// Args(). A failed assignment stores what the kind's parser produced (see
// config/parse_values.h) and gives no set mark. Errors come back as values with fixed
// texts; the registry prints nothing.
//
// Ownership: options bound to caller variables (the …Var forms) write through the pointer,
// which must outlive the registry. Threads: not thread-safe; used during start-up only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace plx::config {

// A typed value that parses itself from text and prints itself as text.
class Value {
 public:
  virtual ~Value() = default;
  // Stores what the parser produced, also on failure; the error is the value error text.
  virtual core::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option needs no value on the command line.
  virtual bool IsBool() const { return false; }
  // An integer kind: a JSON number meant for it must be a whole number (Config::JsonText).
  virtual bool IsWholeNumber() const { return false; }
  // What kind of value it takes, for documentation ("text", "integer", "duration", ...).
  virtual std::string_view TypeName() const { return "value"; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // the value's text form when it was declared
  std::shared_ptr<Value> value;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Declaring an option whose name exists already is a programming error.
  void Var(std::shared_ptr<Value> value, std::string name, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage);
  void Float64Var(double* p, std::string name, double def, std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                   std::string usage);

  // Assigns by name: "no such flag -NAME" for an unknown name, else the value error.
  core::Error Set(std::string_view name, std::string_view text);
  // Parses an argument list (without the program name).
  core::Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return args_; }

  // Null when no option has that name.
  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const { return actual_.contains(std::string(name)); }
  // Options carrying the set mark, in lexical order of their names.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every option, in lexical order of their names.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // The parse state: set marks, whether Parse ran, and the remaining arguments.
  struct State {
    std::set<std::string> actual;
    bool parsed = false;
    std::vector<std::string> args;
  };
  State SaveState() const { return {actual_, parsed_, args_}; }
  void RestoreState(State s);
  // Removes every set mark that `s` does not hold.
  void ClearMarksSince(const State& s) { actual_ = s.actual; }

 private:
  // One argument; false when parsing ends (with an error or without).
  bool ParseOne(core::Error& err);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string> actual_;
  bool parsed_ = false;
  std::vector<std::string> args_;
};

}  // namespace plx::config
