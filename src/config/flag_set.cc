/*
 * Each declared option wraps a caller's variable in an adapter that turns text into the variable's
 * type and back, and the registry keeps these adapters in a map by name. Parse copies the argument
 * list into args_ and lets ParseOne consume it from the front, while Set assigns a single option
 * by name. Both paths end in the adapter's Set and add the name to actual_ only once that
 * succeeds, so a mark means that some assignment was accepted. Options must be declared before
 * either path runs, since an unknown name is an error.
 */
#include "config/flag_set.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "config/parse_values.h"
#include "core/textfmt.h"

namespace plx::config {
namespace {

// kOk becomes an empty Error, which tests false; callers rely on this in their "if (core::Error e
// = ...)" checks.
core::Error StatusError(ParseStatus status) {
  if (status == ParseStatus::kOk) return {};
  return core::Error(std::string(ParseStatusText(status)));
}

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  core::Error Set(std::string_view text) override {
    const Parsed<bool> r = ParseBool(text);
    *p_ = r.value;
    return StatusError(r.status);
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string_view TypeName() const override { return "boolean"; }

 private:
  bool* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  core::Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string_view TypeName() const override { return "text"; }

 private:
  std::string* p_;
};

// The numeric kinds share one shape: parse, store whatever came out, report the status.
template <class T, Parsed<T> (*ParseFn)(std::string_view), std::string (*Print)(T)>
class NumberValue final : public Value {
 public:
  explicit NumberValue(T* p) : p_(p) {}
  core::Error Set(std::string_view text) override {
    const Parsed<T> r = ParseFn(text);
    *p_ = r.value;
    return StatusError(r.status);
  }
  std::string String() const override { return Print(*p_); }
  // Durations answer false although they count whole nanoseconds, because their T is a chrono type
  // and neither integer type.
  bool IsWholeNumber() const override {
    return std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>;
  }
  std::string_view TypeName() const override {
    if constexpr (std::is_same_v<T, int64_t>) return "integer";
    if constexpr (std::is_same_v<T, uint64_t>) return "unsigned integer";
    if constexpr (std::is_same_v<T, double>) return "number";
    return "duration";
  }

 private:
  T* p_;
};

std::string PrintInt(int64_t v) {
  return fmt::format("{}", v);
}
std::string PrintUint(uint64_t v) {
  return fmt::format("{}", v);
}
std::string PrintFloat(double v) {
  return core::FormatGeneralDouble(v);
}
std::string PrintDuration(std::chrono::nanoseconds v) {
  return core::FormatDuration(v);
}

using Int64Value = NumberValue<int64_t, ParseInt64, PrintInt>;
using Uint64Value = NumberValue<uint64_t, ParseUint64, PrintUint>;
using Float64Value = NumberValue<double, ParseFloat64, PrintFloat>;
using DurationValue = NumberValue<std::chrono::nanoseconds, ParseDuration, PrintDuration>;

}  // namespace

void FlagSet::Var(std::shared_ptr<Value> value, std::string name, std::string usage) {
  // The check must come before emplace, which would silently keep the first option and drop the
  // new one.
  if (formal_.contains(name)) throw core::ProgrammingError(name_ + " flag redefined: " + name);
  // Braced initialisers run left to right, so String() reads the default before value is moved
  // away. The name is copied here because the next line still needs it as the key.
  Flag f{name, std::move(usage), value->String(), std::move(value)};
  formal_.emplace(std::move(name), std::move(f));
}

// The default goes into the variable before Var runs, because Var takes defValue from the
// variable's current text. The other typed forms depend on the same order.
void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Var(std::make_shared<BoolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  Var(std::make_shared<StringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Var(std::make_shared<Int64Value>(p), std::move(name), std::move(usage));
}

void FlagSet::Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage) {
  *p = def;
  Var(std::make_shared<Uint64Value>(p), std::move(name), std::move(usage));
}

void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  *p = def;
  Var(std::make_shared<Float64Value>(p), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name,
                          std::chrono::nanoseconds def, std::string usage) {
  *p = def;
  Var(std::make_shared<DurationValue>(p), std::move(name), std::move(usage));
}

core::Error FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return core::Error(fmt::format("no such flag -{}", name));
  if (core::Error err = it->second.value->Set(text)) return err;
  actual_.insert(it->first);
  return {};
}

// Marks from earlier calls stay, so they accumulate over several parses; only args_ starts afresh.
// After an error, args_ still holds whatever was not consumed.
core::Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  core::Error err;
  while (ParseOne(err)) {
  }
  return err;
}

bool FlagSet::ParseOne(core::Error& err) {
  if (args_.empty()) return false;
  // A copy, because the erase calls below destroy the front element while its text is still
  // needed.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Rejects forms such as "---x" and "-=5". The argument has not been erased yet, so it stays
  // first in Args().
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = core::Error("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Only the first "=" splits: "-filter=a=b" gives the name "filter" and the value "a=b".
  // "-filter=" counts as having a value, the empty text, so the next argument is not taken.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    err = core::Error("flag provided but not defined: -" + name);
    return false;
  }
  Value& v = *it->second.value;
  // A boolean never takes the next argument: in "-v false" v becomes true, and "false" then ends
  // parsing as the first remaining argument.
  if (v.IsBool()) {
    if (hasValue) {
      if (core::Error e = v.Set(value)) {
        err = core::Error(fmt::format("invalid boolean value {} for -{}: {}", core::Quote(value),
                                      name, e.message()));
        return false;
      }
    } else if (core::Error e = v.Set("true")) {
      err = core::Error(fmt::format("invalid boolean flag {}: {}", name, e.message()));
      return false;
    }
  } else {
    // The option itself is already erased, so the front is the argument after it. It is taken
    // whatever it looks like: "-count -5" passes "-5" as the value, and a "--" here would be a
    // value too.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) {
      err = core::Error("flag needs an argument: -" + name);
      return false;
    }
    if (core::Error e = v.Set(value)) {
      err = core::Error(
          fmt::format("invalid value {} for flag -{}: {}", core::Quote(value), name, e.message()));
      return false;
    }
  }
  actual_.insert(it->first);
  return true;
}

// The pointer leads into a map node, so declaring further options does not invalidate it.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // The find result is used unchecked, so every name in actual_ must be declared. Set and ParseOne
  // insert only keys they found; a State handed back must come from this same registry.
  for (const std::string& name : actual_) fn(formal_.find(name)->second);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

// Only the parse state goes back; values written to the bound variables since the save remain.
void FlagSet::RestoreState(State s) {
  actual_ = std::move(s.actual);
  parsed_ = s.parsed;
  args_ = std::move(s.args);
}

}  // namespace plx::config
