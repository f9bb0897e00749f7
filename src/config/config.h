// Config: a program's one set of named, typed options, filled once at start-up from the
// command line, the environment (variables carrying EnvPrefix), JSON configuration files
// and a parameter store, in that order of precedence (an option keeps the value of the
// first source that set it; only the command line overrides what came before it). The
// caller may then apply one more named source (SetMultipleWithSource). For every option
// it records the source that set it, and it knows which options the usage text hides and
// which values are sensitive.
//
// Life cycle: fill Name, Version, Synopsis, ConfigFile, EnvPrefix, BuildVersion → Init →
// declare options on Flags(), Hide, Sensitive → Parse once → SetMultipleWithSource →
// CurrentConfig. Parse may print the version or usage and end the process with status 0
// (through the exit seam); it returns the first error that stops it.
//
// Ownership: the registry's options bound to ConfigFile and ParameterStorePrefix write into
// this object, which must therefore stay in place (it is neither copied nor moved).
// Threads: start-up task only; nothing is locked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/flag_set.h"
#include "config/parameter_store.h"
#include "core/error.h"

namespace plx::config {

// Source names as recorded.
inline constexpr char kSourceCmdline[] = "cmdline";
inline constexpr char kSourceArgs[] = "args";
inline constexpr char kSourceEnviron[] = "environ";
inline constexpr char kSourceCfgfile[] = "cfgfile";
inline constexpr char kSourceAwsps[] = "awsps";

inline constexpr char kSensitiveShown[] = "<sensitive>";
// Configuration files larger than this are refused rather than read.
inline constexpr size_t kMaxConfigFileBytes = size_t{4} << 20;

struct CurrentOption {
  std::string Value;
  std::string Source;  // empty: never set, holds its default
  bool Sensitive = false;

  friend bool operator==(const CurrentOption&, const CurrentOption&) = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// An option that selects one of a fixed set of named choices; each choice implies
// settings "name=value" (a bare "name" means name=true).
class BundleValue final : public Value {
 public:
  explicit BundleValue(std::map<std::string, std::vector<std::string>> choices)
      : choices_(std::move(choices)) {}
  // "invalid bundle value X" for a choice not in the table.
  core::Error Set(std::string_view text) override;
  std::string String() const override { return selected_; }
  std::string_view TypeName() const override { return "choice"; }
  const std::string& Selected() const { return selected_; }
  // The selected choice's settings, option name -> value.
  std::map<std::string, std::string> Settings() const;

 private:
  std::map<std::string, std::vector<std::string>> choices_;
  std::string selected_;
};

// The text form of a decoded JSON value: a string unchanged; true/false; a number as a
// 64-bit float in the general shortest form (30, 1e+06); an array "[a b]"; an object a
// bracketed list of key:value sorted by key; null "<nil>".
std::string JsonValueText(const nlohmann::json& v);

// The text for an integer option of a decoded JSON value. A number must be a whole number
// and is written out in full digits: one written without fraction or exponent keeps every
// digit; any other is taken as the 64-bit float it reads as, and must be integral and below
// 2^53, where consecutive whole numbers are still told apart ("2.5 is not a whole number",
// "100000000000000000 is too large to be read exactly from a JSON number; write it as a
// JSON string").
// Other values take JsonValueText.
core::Result<std::string> JsonWholeNumberText(const nlohmann::json& v);

// Option name -> value for every entry PREFIX_KEY=VALUE: KEY with "_" turned into "-",
// lower-cased. `prefix` excludes the underscore.
std::map<std::string, std::string> NormalizeEnvironment(std::string_view prefix,
                                                        const std::vector<std::string>& environ);

class Config {
 public:
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated paths; bound to the option config-file
  std::string EnvPrefix;             // without the trailing "_"
  std::string ParameterStorePrefix;  // comma-separated; bound to parameter-store-prefix
  std::string BuildVersion;

  // Creates the registry and its built-in options on the first call; every call empties
  // the bundles and sources tables.
  void Init();
  // The registry (Init must have run).
  FlagSet& Flags();
  void Hide(const std::vector<std::string>& names);
  void Sensitive(const std::vector<std::string>& names);
  bool IsHidden(std::string_view name) const;
  bool IsSensitive(std::string_view name) const;

  // Parses the command line (SetCommandLine) under "cmdline", or `args` under "args".
  core::Error Parse();
  core::Error Parse(const std::vector<std::string>& args);

  // Applies option name -> text under `source` to options nothing has set yet; values
  // that fail are dropped.
  void SetMultipleWithSource(const std::string& source,
                             const std::map<std::string, std::string>& values);
  CurrentOptions CurrentConfig() const;
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const {
    return NormalizeEnvironment(EnvPrefix, environ);
  }
  // The source recorded for an option; empty when none.
  std::string SourceOf(std::string_view name) const;
  // The text a JSON value gives the named option: JsonWholeNumberText for an integer
  // option, JsonValueText otherwise (also for a name that is no option).
  core::Result<std::string> JsonText(std::string_view name, const nlohmann::json& v) const;

  // The usage text and the JSON description (config/usage.cc); Usage and UsageJson print
  // them to the output seam.
  std::string UsageText(bool showAll);
  std::string UsageJsonText(bool showAll, bool indent);
  void Usage(bool showAll) { write_(UsageText(showAll)); }
  void UsageJson(bool showAll, bool indent) { write_(UsageJsonText(showAll, indent)); }

  // Process seams, the real ones by default: the arguments after the program name (empty
  // until set), the environment (the process's own unless set), standard output, the
  // process exit (which must not return), and the parameter-store client factory.
  void SetCommandLine(std::vector<std::string> args) { commandLine_ = std::move(args); }
  void SetEnvironment(std::vector<std::string> env) { environment_ = std::move(env); }
  void SetOutput(std::function<void(std::string_view)> write) { write_ = std::move(write); }
  void SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }
  void SetParameterStoreFactory(ParameterStoreFactory f) { storeFactory_ = std::move(f); }

 private:
  core::Error ParseWith(const std::vector<std::string>& args, const std::string& source);
  core::Error SetMultiple(const std::string& source,
                          const std::map<std::string, std::string>& values);
  core::Error CollectBundleHits(const std::vector<std::string>& args, const std::string& source);
  core::Error ReadConfigFiles();
  core::Error ReadFile(const std::string& path, bool named);
  core::Error ApplyBundles(const std::string& source);
  std::vector<std::string> Environment() const;
  [[noreturn]] void Exit(int status);

  std::unique_ptr<FlagSet> flags_;
  bool showVersion_ = false;
  bool showBuildVersion_ = false;
  bool help_ = false;
  bool helpJson_ = false;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::unique_ptr<ParameterStoreClient> store_;

  std::vector<std::string> commandLine_;
  std::optional<std::vector<std::string>> environment_;
  std::function<void(std::string_view)> write_;
  std::function<void(int)> exit_;
  ParameterStoreFactory storeFactory_;
};

}  // namespace plx::config
