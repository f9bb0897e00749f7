/*
 * Runs a FlagSet from outside: it feeds argument lists to Parse, or single texts to Set, then
 * checks the returned error, the bound variables, the leftover arguments and the marks saying
 * which options were given. Table rows each start from a new Fixture, because parsing changes both
 * the variables and the registry. Values are mostly read back through Lookup and String, so the
 * text form of a value is tested along with its parsing. Failed assignments get the same care,
 * since they can change a variable without marking its option.
 */
#include "config/flag_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace plx::config {
namespace {

using std::chrono::nanoseconds;
using Args = std::vector<std::string>;

// One registry with one option of every kind.
struct Fixture {
  // The registry is handed the addresses of the members below and writes through them while
  // parsing, so a Fixture has to stay in place while fs is in use.
  FlagSet fs{"prog"};
  bool b = false;
  std::string s;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  nanoseconds d{0};

  // Declaring an option also writes its default into the variable, which is why n starts as 0 here
  // but reads 5 before any parsing.
  Fixture() {
    fs.BoolVar(&b, "b", false, "a boolean");
    fs.StringVar(&s, "s", "dflt", "a text");
    fs.Int64Var(&n, "n", 5, "an integer");
    fs.Uint64Var(&u, "u", 0, "an unsigned integer");
    fs.Float64Var(&f, "f", 1, "a float");
    fs.DurationVar(&d, "d", std::chrono::seconds(5), "a duration");
  }
  // Visit reports just the options that have been set, in name order, so expected lists must be
  // sorted by name and not by position on the command line.
  std::vector<std::string> SetNames() const {
    std::vector<std::string> names;
    fs.Visit([&](const Flag& flag) { names.push_back(flag.name); });
    return names;
  }
};

TEST(FlagSetTest, DefaultsAreTextFormsAtDeclaration) {
  Fixture x;
  EXPECT_EQ(x.fs.Lookup("b")->defValue, "false");
  EXPECT_EQ(x.fs.Lookup("s")->defValue, "dflt");
  EXPECT_EQ(x.fs.Lookup("n")->defValue, "5");
  EXPECT_EQ(x.fs.Lookup("f")->defValue, "1");
  // The default was passed as seconds(5); defValue keeps its printed form.
  EXPECT_EQ(x.fs.Lookup("d")->defValue, "5s");
  EXPECT_EQ(x.n, 5);
  EXPECT_EQ(x.fs.Lookup("nope"), nullptr);
  // Declaring a name twice throws, whereas bad arguments come back from Parse as an Error.
  EXPECT_THROW(x.fs.BoolVar(&x.b, "b", false, ""), core::ProgrammingError);
}

TEST(FlagSetTest, EveryKindNamesItsType) {
  Fixture x;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b", "boolean"},          {"s", "text"},   {"n", "integer"},
      {"u", "unsigned integer"}, {"f", "number"}, {"d", "duration"}};
  for (const auto& [name, type] : cases)
    EXPECT_EQ(x.fs.Lookup(name)->value->TypeName(), type) << name;
}

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    Args args;
    // All but b and s are compared in their printed form, so 1e6 is expected as 1e+06.
    std::string want;  // b|s|n|u|f|d after parsing
    Args rest;
    std::vector<std::string> set;
  };
  // A boolean never takes the next argument: in -b false, b becomes true and "false" ends the
  // parsing as the first leftover. Other kinds take whatever follows, even a dash, so --s -b
  // stores "-b". A lone "-" stops parsing and stays in the leftovers, while the first "--" stops
  // it and is dropped, so -n 1 -- -- x leaves "--" and "x".
  const Case cases[] = {
      {{}, "false|dflt|5|0|1|5s", {}, {}},
      {{"-b"}, "true|dflt|5|0|1|5s", {}, {"b"}},
      {{"--b"}, "true|dflt|5|0|1|5s", {}, {"b"}},
      {{"-b=false"}, "false|dflt|5|0|1|5s", {}, {"b"}},
      {{"--b=T"}, "true|dflt|5|0|1|5s", {}, {"b"}},
      {{"-b", "false"}, "true|dflt|5|0|1|5s", {"false"}, {"b"}},
      {{"-s", "x y"}, "false|x y|5|0|1|5s", {}, {"s"}},
      {{"-s=a=b"}, "false|a=b|5|0|1|5s", {}, {"s"}},
      {{"--s", "-b"}, "false|-b|5|0|1|5s", {}, {"s"}},
      {{"-s="}, "false||5|0|1|5s", {}, {"s"}},
      {{"-n", "-0x10"}, "false|dflt|-16|0|1|5s", {}, {"n"}},
      {{"-n=0b11", "-u", "0o17"}, "false|dflt|3|15|1|5s", {}, {"n", "u"}},
      {{"-f", "2.5", "-d", "1h2m3.5s"}, "false|dflt|5|0|2.5|1h2m3.5s", {}, {"d", "f"}},
      {{"-f=1e6"}, "false|dflt|5|0|1e+06|5s", {}, {"f"}},
      {{"-b", "x", "-n", "7"}, "true|dflt|5|0|1|5s", {"x", "-n", "7"}, {"b"}},
      {{"-", "-b"}, "false|dflt|5|0|1|5s", {"-", "-b"}, {}},
      {{"--", "-b"}, "false|dflt|5|0|1|5s", {"-b"}, {}},
      {{"-n", "1", "--", "--", "x"}, "false|dflt|1|0|1|5s", {"--", "x"}, {"n"}},
      {{"-n", "1", "-n", "2"}, "false|dflt|2|0|1|5s", {}, {"n"}},
  };
  for (const Case& c : cases) {
    Fixture x;
    core::Error err = x.fs.Parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    // ASSERT ends the whole test at the first row that fails to parse; the checks below use EXPECT
    // and let later rows run.
    ASSERT_TRUE(err.ok()) << label << ": " << err.message();
    // The explicit std::string is needed because two character pointers can't be joined with +.
    const std::string got =
        (x.b ? "true" : "false") + std::string("|") + x.s + "|" +
        x.fs.Lookup("n")->value->String() + "|" + x.fs.Lookup("u")->value->String() + "|" +
        x.fs.Lookup("f")->value->String() + "|" + x.fs.Lookup("d")->value->String();
    EXPECT_EQ(got, c.want) << label;
    EXPECT_EQ(x.fs.Args(), c.rest) << label;
    EXPECT_EQ(x.SetNames(), c.set) << label;
    // Holds for the empty argument list too.
    EXPECT_TRUE(x.fs.Parsed());
  }
}

TEST(FlagSetTest, ErrorTextsAndWhatFailedAssignmentsStore) {
  struct Case {
    Args args;
    std::string error;
    // The order differs from the table above: b comes last and s is left out.
    std::string stored;  // n|u|f|d|b after the failure
    std::vector<std::string> set;
  };
  // A failed number still overwrites the variable: -n=abc leaves 0 instead of the default 5, and
  // an integer out of range leaves the nearest limit. Options before the failure keep their
  // effect, so -b --d leaves b true and marked. In the last row n keeps the mark from its first,
  // valid use although its value is now 0. Messages show one dash whatever was typed, and quotes
  // and newlines in the value are escaped.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x", "5|0|1|5s|false", {}},
      {{"--x=1"}, "flag provided but not defined: -x", "5|0|1|5s|false", {}},
      {{"-B"}, "flag provided but not defined: -B", "5|0|1|5s|false", {}},
      {{"---b"}, "bad flag syntax: ---b", "5|0|1|5s|false", {}},
      {{"-=b"}, "bad flag syntax: -=b", "5|0|1|5s|false", {}},
      {{"--=1"}, "bad flag syntax: --=1", "5|0|1|5s|false", {}},
      {{"-n"}, "flag needs an argument: -n", "5|0|1|5s|false", {}},
      {{"-b", "--d"}, "flag needs an argument: -d", "5|0|1|5s|true", {"b"}},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error", "5|0|1|5s|false", {}},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error", "5|0|1|5s|false", {}},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n: parse error", "0|0|1|5s|false", {}},
      {{"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error", "0|0|1|5s|false", {}},
      {{"-n", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range",
       "9223372036854775807|0|1|5s|false",
       {}},
      {{"-n=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -n: value out of range",
       "-9223372036854775808|0|1|5s|false",
       {}},
      {{"-u", "-1"}, "invalid value \"-1\" for flag -u: parse error", "5|0|1|5s|false", {}},
      {{"-u", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -u: value out of range",
       "5|18446744073709551615|1|5s|false",
       {}},
      {{"-f", "1e400"},
       "invalid value \"1e400\" for flag -f: value out of range",
       "5|0|+Inf|5s|false",
       {}},
      {{"-f", "x"}, "invalid value \"x\" for flag -f: parse error", "5|0|0|5s|false", {}},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error", "5|0|1|0s|false", {}},
      {{"-d=3000000h"},
       "invalid value \"3000000h\" for flag -d: parse error",
       "5|0|1|0s|false",
       {}},
      {{"-n=\"q\"\n"},
       "invalid value \"\\\"q\\\"\\n\" for flag -n: parse error",
       "0|0|1|5s|false",
       {}},
      {{"-n", "3", "-n", "x"},
       "invalid value \"x\" for flag -n: parse error",
       "0|0|1|5s|false",
       {"n"}},
  };
  for (const Case& c : cases) {
    Fixture x;
    const std::string label = ::testing::PrintToString(c.args);
    core::Error err = x.fs.Parse(c.args);
    EXPECT_EQ(err.message(), c.error) << label;
    const std::string stored = x.fs.Lookup("n")->value->String() + "|" +
                               x.fs.Lookup("u")->value->String() + "|" +
                               x.fs.Lookup("f")->value->String() + "|" +
                               x.fs.Lookup("d")->value->String() + "|" + (x.b ? "true" : "false");
    EXPECT_EQ(stored, c.stored) << label;
    EXPECT_EQ(x.SetNames(), c.set) << label;
  }
}

TEST(FlagSetTest, SetByName) {
  Fixture x;
  EXPECT_EQ(x.fs.Set("zz", "1").message(), "no such flag -zz");
  // Set returns the bare reason; the option name and quoted value seen in the table above are
  // added when Parse reports it.
  EXPECT_EQ(x.fs.Set("n", "x").message(), "parse error");
  EXPECT_EQ(x.n, 0);
  // The failed call wrote 0 but left no mark, so IsSet tells a successful assignment from a mere
  // change of value.
  EXPECT_FALSE(x.fs.IsSet("n"));
  EXPECT_EQ(x.fs.Set("n", "0x7fffffffffffffff0").message(), "value out of range");
  EXPECT_EQ(x.n, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(x.fs.Set("n", "12").ok());
  EXPECT_EQ(x.n, 12);
  EXPECT_TRUE(x.fs.IsSet("n"));
  EXPECT_EQ(x.fs.Set("b", "nope").message(), "parse error");
  // Empty text is a valid value for a text option and marks it like any other.
  EXPECT_TRUE(x.fs.Set("s", "").ok());
  EXPECT_TRUE(x.fs.IsSet("s"));
}

TEST(FlagSetTest, VisitOrderAndState) {
  Fixture x;
  std::vector<std::string> all;
  x.fs.VisitAll([&](const Flag& f) { all.push_back(f.name); });
  // Unlike Visit, VisitAll includes options nobody has set; they come sorted by name, not in the
  // order b, s, n, u, f, d of their declaration.
  EXPECT_EQ(all, (std::vector<std::string>{"b", "d", "f", "n", "s", "u"}));
  // Must be taken before Parse, as both calls below measure against this state.
  const FlagSet::State before = x.fs.SaveState();
  // The trailing "rest" gives Args something to lose when the state is restored.
  ASSERT_TRUE(x.fs.Parse({"-s", "v", "-n", "2", "rest"}).ok());
  EXPECT_EQ(x.SetNames(), (std::vector<std::string>{"n", "s"}));
  x.fs.ClearMarksSince(before);
  EXPECT_TRUE(x.SetNames().empty());
  EXPECT_EQ(x.s, "v");  // values stay, only the marks go
  // Brings back the parsed flag and the leftover list, which clearing the marks is not expected to
  // do here.
  x.fs.RestoreState(before);
  EXPECT_FALSE(x.fs.Parsed());
  EXPECT_TRUE(x.fs.Args().empty());
}

// Two names may point at one variable. Setting h is visible through help because String reads the
// shared variable, and both declarations use the same default since each one writes it there.
TEST(FlagSetTest, SharedVariableServesTwoNames) {
  FlagSet fs("p");
  bool help = false;
  fs.BoolVar(&help, "help", false, "Show this usage message");
  fs.BoolVar(&help, "h", false, "Show this usage message");
  ASSERT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(help);
  EXPECT_EQ(fs.Lookup("help")->value->String(), "true");
}

}  // namespace
}  // namespace plx::config
