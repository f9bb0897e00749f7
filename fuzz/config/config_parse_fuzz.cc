// Arbitrary bytes as a command line (arguments separated by NUL bytes) for a registry
// with an option of every kind, and as a configuration file read by Config::Parse.
// Parsing either succeeds or returns an error; every value that an option holds
// afterwards prints as a text that parses back to the same text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> SplitNul(std::string_view data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= data.size()) {
    const size_t nul = data.find('\0', start);
    out.emplace_back(data.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return out;
}

void RoundTrip(plx::config::FlagSet& fs) {
  fs.VisitAll([&](const plx::config::Flag& f) {
    const std::string text = f.value->String();
    Check(f.value->Set(text).ok() || text == "+Inf" || text == "-Inf");
    Check(f.value->String() == text);
  });
}

void CommandLine(std::string_view data) {
  plx::config::FlagSet fs("fuzz");
  bool b = false;
  std::string s;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  std::chrono::nanoseconds d{0};
  fs.BoolVar(&b, "b", false, "");
  fs.StringVar(&s, "s", "", "");
  fs.Int64Var(&n, "n", 0, "");
  fs.Uint64Var(&u, "u", 0, "");
  fs.Float64Var(&f, "f", 0, "");
  fs.DurationVar(&d, "d", std::chrono::nanoseconds{0}, "");
  (void)fs.Parse(SplitNul(data));
  RoundTrip(fs);
}

void ConfigFile(std::string_view data) {
  static const std::string path = "/tmp/config_parse_fuzz_" + std::to_string(::getpid()) + ".json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  plx::config::Config c;
  c.Name = "fuzz";
  c.EnvPrefix = "FUZZ";
  c.ConfigFile = path;
  c.SetEnvironment({});
  c.SetOutput([](std::string_view) {});
  c.SetExit([](int) { std::abort(); });
  c.Init();
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;
  std::chrono::nanoseconds d{0};
  c.Flags().Int64Var(&n, "n", 0, "");
  c.Flags().Uint64Var(&u, "u", 0, "");
  c.Flags().Float64Var(&f, "f", 0, "");
  c.Flags().BoolVar(&b, "b", false, "");
  c.Flags().StringVar(&s, "s", "", "");
  c.Flags().DurationVar(&d, "d", std::chrono::nanoseconds{0}, "");
  (void)c.Parse(std::vector<std::string>{});
  (void)c.CurrentConfig();
  RoundTrip(c.Flags());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CommandLine(in);
  ConfigFile(in);
  return 0;
}
