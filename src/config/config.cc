/*
 * Builds the option values from layered sources and records which source supplied each.
 * ParseWith() first runs CollectBundleHits(), a trial pass that learns which bundle options are
 * chosen and then undoes itself, and after it applies the sources for real: arguments,
 * environment, configuration files, parameter store. After the arguments, precedence comes from
 * that order, since SetMultiple() and ReadFile() skip options that are already set. Within one
 * source an option given directly beats the same option set by a bundle.
 */
#include "config/config.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/errno_text.h"
#include "core/json_parse.h"
#include "core/textfmt.h"

#include <absl/strings/str_split.h>

extern char** environ;

namespace plx::config {
namespace {

// Every piece between commas, empty ones included (one empty piece for empty text).
std::vector<std::string> SplitComma(const std::string& text) {
  return absl::StrSplit(text, ',');
}

// The system's error text in lower case ("no such file or directory").
std::string ErrnoText(int err) {
  std::string text = core::ErrnoText(err);
  // Only the first letter is changed. The cast to unsigned char is needed because tolower() is
  // undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once because the exit function that follows can be replaced and need not flush
  // stdio as std::exit does.
  std::fflush(stdout);
}

// Outcome of reading a configuration file from disk.
struct FileRead {
  // When `opened` is false, `openErrno` tells why. `read` stays false after a read error, but is
  // true together with `tooLarge`, so a caller must test both before using `content`.
  bool opened = false;
  bool read = false;
  int openErrno = 0;
  std::string content;
  bool tooLarge = false;
  bool notRegular = false;  // a FIFO, socket or device: refused unread
};

// Whether a file of this type may be read as configuration. A FIFO would block the start
// for ever, a device may never end; a directory is let through, its read fails and it is
// skipped like any unreadable file.
bool ReadableType(mode_t mode) {
  return S_ISREG(mode) || S_ISDIR(mode);
}

FileRead ReadWholeFile(const std::string& path, size_t limit) {
  FileRead r;
  // Looked at before opening, so that a device is not even opened; the open does not wait
  // for a FIFO's writer, and the open file is looked at again in case the name changed.
  struct stat st {};
  // A failing stat is not reported here: the open below fails in its turn and supplies the errno.
  if (::stat(path.c_str(), &st) == 0 && !ReadableType(st.st_mode)) {
    // Marked as opened although it was not, so that ReadFile() gets past its open error and
    // reports the file type.
    r.opened = true;
    r.notRegular = true;
    return r;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    r.openErrno = errno;
    return r;
  }
  r.opened = true;
  if (::fstat(fd, &st) != 0 || !ReadableType(st.st_mode)) {
    ::close(fd);
    r.notRegular = true;
    return r;
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    r.content.append(buf, static_cast<size_t>(n));
    // Tested after each append, so `content` can exceed the limit by at most one buffer, and an
    // endlessly growing file cannot exhaust memory. A file of exactly `limit` bytes is accepted.
    if (r.content.size() > limit) {
      r.tooLarge = true;
      break;
    }
  }
  ::close(fd);
  r.read = true;
  return r;
}

}  // namespace

core::Error BundleValue::Set(std::string_view text) {
  // An unknown choice leaves the previous selection in place.
  if (!choices_.contains(std::string(text)))
    return core::Error("invalid bundle value " + std::string(text));
  selected_ = std::string(text);
  return {};
}

// Expands the selected choice into option names and values, without setting any option itself. The
// split is at the first '=': "a=b=c" gives a the value "b=c", and a bare "a" gives it "true". A
// name listed twice keeps its last value; without a matching selection the result is empty.
std::map<std::string, std::string> BundleValue::Settings() const {
  std::map<std::string, std::string> out;
  auto it = choices_.find(selected_);
  if (it == choices_.end()) return out;
  for (const std::string& entry : it->second) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      out[entry] = "true";
    } else {
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return out;
}

// Flattens a JSON value into the text that an option's Set() takes. Nested values are written
// recursively, separated by spaces and without quotes: ["a", true, null] becomes "[a true <nil>]"
// and {"k": "x"} becomes "[k:x]". The text therefore cannot be turned back into the same JSON in
// general.
std::string JsonValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Every number is taken as a 64-bit float, whatever digits it was written with.
      return core::FormatGeneralDouble(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) out += ' ';
        out += JsonValueText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key + ":" + JsonValueText(item);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

// Keeps integers exact, where JsonValueText() would pass them through a double and could change
// digits above 2^53. A number parsed as a float is accepted if it is whole and small enough: 1e3
// gives "1000", 2.5 is an error. Values that are not numbers fall back to JsonValueText(), so a
// string reaches the option as written.
core::Result<std::string> JsonWholeNumberText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return fmt::format("{}", v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("{}", v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      // Above 2^53 a float no longer tells consecutive whole numbers apart: the digits
      // written may not be the number read.
      constexpr double kExactLimit = 9007199254740992.0;  // 2^53
      const double d = v.get<double>();
      std::string shown;  // plain digits up to 1e21, as the number most likely was written
      if (!core::AppendPayloadDouble(shown, d) || d != std::trunc(d))
        return core::Error(shown + " is not a whole number");
      // The limit itself is refused too, because 2^53 + 1 rounds to 2^53 as a double. Below it the
      // cast to int64_t further down cannot overflow.
      if (std::fabs(d) >= kExactLimit)
        return core::Error(shown +
                           " is too large to be read exactly from a JSON number; write it as a "
                           "JSON string");
      return fmt::format("{}", static_cast<int64_t>(d));
    }
    default:
      return JsonValueText(v);
  }
}

// Turns environment entries into option names and values: with prefix "APP", "APP_CONFIG_FILE=a=b"
// gives config-file the value "a=b". Entries without the prefix or without '=' are ignored, and of
// two that map to the same name the later one wins.
std::map<std::string, std::string> NormalizeEnvironment(std::string_view prefix,
                                                        const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  const std::string full = std::string(prefix) + "_";
  for (const std::string& entry : env) {
    if (!entry.starts_with(full)) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // The subtraction relies on a prefix without '=', which ParseWith() enforces for EnvPrefix;
    // the first '=' then cannot lie before full.size().
    std::string name = entry.substr(full.size(), eq - full.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

Config::Config() : write_(WriteStdout), exit_([](int status) { std::exit(status); }) {}

void Config::Init() {
  // The flag set is created once, so options registered after a first Init() survive the call that
  // ParseWith() makes. The bundle settings and sources below belong to a single parse and are
  // cleared every time.
  if (!flags_) {
    flags_ = std::make_unique<FlagSet>(Name);
    flags_->StringVar(&ConfigFile, "config-file", ConfigFile,
                      "Read configuration from this array of files");
    flags_->StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
                      "Parameter store prefixes comma separated");
    flags_->BoolVar(&showVersion_, "version", false, "Show version and exit");
    flags_->BoolVar(&showBuildVersion_, "build-version", false, "Show build version and exit");
    flags_->BoolVar(&help_, "help", false, "Show this usage message");
    flags_->BoolVar(&help_, "h", false, "Show this usage message");
    flags_->BoolVar(&helpJson_, "help-json", false, "Show this usage message as JSON");
    Hide({"h", "build-version"});
    sensitive_.clear();
  }
  bundles_.clear();
  sources_.clear();
}

FlagSet& Config::Flags() {
  if (!flags_) throw core::ProgrammingError("configuration used before Init");
  return *flags_;
}

void Config::Hide(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

void Config::Sensitive(const std::vector<std::string>& names) {
  sensitive_.insert(names.begin(), names.end());
}

bool Config::IsHidden(std::string_view name) const {
  for (const std::string& h : hidden_)
    if (h == name) return true;
  return false;
}

bool Config::IsSensitive(std::string_view name) const {
  return sensitive_.contains(name);
}

std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(name);
  // Empty for an option that no source has set.
  return it == sources_.end() ? std::string() : it->second;
}

core::Result<std::string> Config::JsonText(std::string_view name, const nlohmann::json& v) const {
  // The option's own type decides how its JSON number is read; a name without an option takes the
  // general conversion, and ReadFile() sorts it out when it sets the value.
  const Flag* f = flags_ ? flags_->Lookup(name) : nullptr;
  if (f != nullptr && f->value->IsWholeNumber()) return JsonWholeNumberText(v);
  return JsonValueText(v);
}

std::vector<std::string> Config::Environment() const {
  if (environment_) return *environment_;
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) out.emplace_back(*e);
  return out;
}

void Config::Exit(int status) {
  exit_(status);
  // Callers rely on Exit() not returning; the throw keeps that true when a replaced exit function
  // comes back.
  throw core::ProgrammingError("the exit seam returned");
}

// Sets the options that were not set before the call and notes `source` for each success. A
// rejected value does not stop the others: the loop goes on and the last error is returned, which
// the callers for the environment and the parameter store ignore.
core::Error Config::SetMultiple(const std::string& source,
                                const std::map<std::string, std::string>& values) {
  if (values.empty()) return {};
  std::set<std::string> already;
  flags_->Visit([&](const Flag& f) { already.insert(f.name); });
  core::Error last;
  for (const auto& [name, value] : values) {
    if (already.contains(name)) continue;
    if (core::Error err = flags_->Set(name, value)) {
      last = err;
      continue;
    }
    sources_[name] = source;
  }
  return last;
}

core::Error Config::ApplyBundles(const std::string& source) {
  auto it = bundles_.find(source);
  if (it == bundles_.end()) return {};
  return SetMultiple(source, it->second);
}

// Applies one JSON file to the options. It stops at the first bad value, and the keys handled
// before that stay set.
core::Error Config::ReadFile(const std::string& path, bool named) {
  const FileRead r = ReadWholeFile(path, kMaxConfigFileBytes);
  if (!r.opened) {
    // A missing file of the preset list is normal; one the user named is an error.
    if (named) return core::Error(fmt::format("open {}: {}", path, ErrnoText(r.openErrno)));
    return {};
  }
  if (r.notRegular) return core::Error(fmt::format("{}: not a regular file", path));
  if (!r.read) return {};  // opened but unreadable, such as a directory
  if (r.tooLarge)
    return core::Error(fmt::format("{}: file larger than {} bytes", path, kMaxConfigFileBytes));
  core::Result<nlohmann::json> doc = core::ParseJson(r.content);
  if (!doc.ok()) return core::Error(fmt::format("{}: {}", path, doc.error().message()));
  if (doc->is_null()) return {};
  if (!doc->is_object())
    return core::Error(fmt::format("{}: the top-level value must be a JSON object, not {}", path,
                                   doc->type_name()));
  for (const auto& [key, value] : doc->items()) {
    // Checked for each key against the live state, so a key from an earlier file in the list also
    // blocks the same key in a later one.
    if (flags_->IsSet(key)) continue;
    core::Result<std::string> text = JsonText(key, value);
    if (!text.ok())
      return core::Error(fmt::format("{}: {}: {}", path, key, text.error().message()));
    if (core::Error err = flags_->Set(key, text.value())) {
      // Unknown keys are skipped by matching the error text, so rewording that message in the flag
      // set would make every unknown key fatal.
      if (err.message().find("no such flag") != std::string::npos) continue;
      return core::Error(fmt::format("{}: {}: {}", path, key, err.message()));
    }
    sources_[key] = kSourceCfgfile;
  }
  return {};
}

core::Error Config::ReadConfigFiles() {
  if (ConfigFile.empty()) return {};
  // The list is split once: a config-file key inside a file changes the option's value
  // but neither which files this pass reads nor whether the list counts as named by the
  // user (on the command line or in the environment).
  const bool named = flags_->IsSet("config-file");
  for (const std::string& path : SplitComma(ConfigFile))
    if (core::Error err = ReadFile(path, named)) return err;
  return {};
}

// Runs the arguments, environment and files once only to fill bundles_ with the settings of the
// chosen bundles, keyed by source. ParseWith() needs them beforehand because the arguments'
// bundles must be applied before the arguments themselves. Every return path restores the saved
// state; only bundles_ is meant to outlast the pass.
core::Error Config::CollectBundleHits(const std::vector<std::string>& args,
                                      const std::string& source) {
  const FlagSet::State saved = flags_->SaveState();
  const std::string savedConfigFile = ConfigFile;
  const auto savedSources = sources_;
  auto restore = [&] {
    flags_->RestoreState(saved);
    ConfigFile = savedConfigFile;
    sources_ = savedSources;
  };
  std::set<std::string> collected;
  // Settings of bundle options set since the last collection; later names win.
  auto collect = [&](const std::string& into) {
    std::map<std::string, std::string> settings;
    flags_->Visit([&](const Flag& f) {
      const auto* bundle = dynamic_cast<const BundleValue*>(f.value.get());
      // A bundle option counts only for the first source that sets it: chosen in the arguments and
      // again in the environment, it adds settings for the arguments alone.
      if (bundle == nullptr || !collected.insert(f.name).second) return;
      for (auto& [k, v] : bundle->Settings()) settings[k] = v;
    });
    if (!settings.empty()) bundles_[into] = std::move(settings);
  };

  if (core::Error err = flags_->Parse(args)) {
    restore();
    return err;
  }
  collect(source);
  flags_->ClearMarksSince(saved);

  (void)SetMultiple(kSourceEnviron, Normalize(Environment()));
  collect(kSourceEnviron);
  flags_->ClearMarksSince(saved);

  if (core::Error err = ReadConfigFiles()) {
    restore();
    return err;
  }
  collect(kSourceCfgfile);
  restore();
  return {};
}

core::Error Config::Parse() {
  return ParseWith(commandLine_, kSourceCmdline);
}

core::Error Config::Parse(const std::vector<std::string>& args) {
  return ParseWith(args, kSourceArgs);
}

core::Error Config::ParseWith(const std::vector<std::string>& args, const std::string& source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos)
    return core::Error("invalid character in environment prefix: '='");
  if (core::Error err = CollectBundleHits(args, source)) return err;

  if (!ParameterStorePrefix.empty()) {
    if (!storeFactory_) return core::Error(kNoParameterStoreClient);
    core::Result<std::unique_ptr<ParameterStoreClient>> made = storeFactory_();
    if (!made.ok()) return made.error();
    if (!made.value()) return core::Error(kNoParameterStoreClient);
    store_ = std::move(made.value());
  }

  // Applied before the arguments are parsed, so that an option given there overwrites the bundle's
  // value. The later sources do it the other way round, as SetMultiple() never replaces a value.
  // Only the entry matching `source` can exist here.
  if (core::Error err = ApplyBundles(kSourceCmdline)) return err;
  if (core::Error err = ApplyBundles(kSourceArgs)) return err;

  // Parsing does not tell which options it touched, so their texts before and after are compared.
  // An option whose text is unchanged keeps the source it had, such as that of a bundle.
  std::map<std::string, std::string> noted;
  flags_->Visit([&](const Flag& f) { noted[f.name] = f.value->String(); });
  if (core::Error err = flags_->Parse(args)) return err;
  flags_->Visit([&](const Flag& f) {
    auto it = noted.find(f.name);
    const std::string before = it == noted.end() ? std::string() : it->second;
    if (f.value->String() != before) sources_[f.name] = source;
  });

  // Answered before the environment and files are applied, though an error found by the trial pass
  // has already been returned by then. Help waits until all sources are in.
  if (showVersion_) {
    write_(fmt::format("{} version {}\n", Name, Version));
    Exit(0);
  }
  if (showBuildVersion_) {
    write_(BuildVersion + "\n");
    Exit(0);
  }

  // A rejected environment value leaves its option unset, so a lower source may set it.
  (void)SetMultiple(kSourceEnviron, Normalize(Environment()));
  if (core::Error err = ApplyBundles(kSourceEnviron)) return err;
  if (core::Error err = ReadConfigFiles()) return err;
  if (core::Error err = ApplyBundles(kSourceCfgfile)) return err;

  ParameterStoreRead stored = ReadParameterStore(store_.get(), ParameterStorePrefix);
  // Failing to read the store ends the parse, while a stored value that an option rejects is
  // passed over.
  if (stored.error) return stored.error;
  (void)SetMultiple(kSourceAwsps, stored.values);

  if (helpJson_) {
    UsageJson(false, false);
    Exit(0);
  }
  if (help_) {
    Usage(false);
    Exit(0);
  }
  return {};
}

// Applies values from outside the parse, ignoring unknown names and rejected values. A bundle
// option with a selection is left alone. Plain values are set before the bundles' settings, so
// they win where both name the same option.
void Config::SetMultipleWithSource(const std::string& source,
                                   const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> fromBundles;
  flags_->VisitAll([&](const Flag& f) {
    auto it = values.find(f.name);
    if (it == values.end()) return;
    auto* bundle = dynamic_cast<BundleValue*>(f.value.get());
    if (bundle == nullptr) {
      plain[f.name] = it->second;
      return;
    }
    if (!bundle->Selected().empty()) return;
    if (bundle->Set(it->second)) return;
    for (auto& [k, v] : bundle->Settings()) fromBundles[k] = v;
  });
  (void)SetMultiple(source, plain);
  (void)SetMultiple(source, fromBundles);
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!flags_) return out;
  flags_->VisitAll([&](const Flag& f) {
    // Sensitive values are not masked here; the last field marks them for whoever shows the
    // result.
    out[f.name] = CurrentOption{f.value->String(), SourceOf(f.name), IsSensitive(f.name)};
  });
  return out;
}

}  // namespace plx::config
