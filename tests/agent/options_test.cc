/*
 * Checks the agent's option set against a fixed table, then the path a value takes from text or
 * stored API configuration into the typed options. The fixture prepares a configuration cut off
 * from the host, and its tests either look up what was declared or parse arguments and read the
 * resulting fields. Values from the API go through AcceptedRemoteConfig, which returns the texts
 * worth applying and logs a warning for those it refuses. SetMultipleWithSource then applies that
 * result as a separate step. The report and text-check tests need no fixture, since they pass
 * their input straight to a function.
 */
#include "agent/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/option_checks.h"
#include "support/log_capture.h"

namespace plx::agent {
namespace {

// One expected row. Declarations are compared with it exactly, so a changed default, a reworded
// description or even a lost trailing space fails the test.
struct Declared {
  const char* name;
  // The default in text form, as the flag's defValue holds it: a duration is "5s" here, not a
  // number of seconds.
  const char* def;
  const char* description;
  // Whether IsHidden must report the option. Start-up's -help leaves hidden options out, while
  // -help-secret prints them too.
  bool hidden;
};

// Every agent option as the program must declare it.
const Declared kOptions[] = {
    {"robust-rate", "1", "Maximum permitted panics per second", true},
    {"robust-timeout", "5s", "Maximum permitted time for exceeding --robust-rate", true},
    {"aggr-uri", "127.0.0.1:8032", "The URI of the Plexamor plx-aggregator agent", false},
    {"aggr-bin-uri", "127.0.0.1:8034",
     "The binary protocol URI of the Plexamor plx-aggregator agent", false},
    {"aggr-unix-bin-uri", "{RUNDIR}/plx-aggregator/ipc.gob",
     "The Unix Domain Socket binary protocol URI of the Plexamor plx-aggregator agent", true},
    {"host-id", "0", "Perform work related to this host ID", false},
    {"proxy-uri", "", "The URI for a http, https or socks5 proxy", false},
    {"api-uri", "https://api.plexamor.com/api", "The URI of the Plexamor API", false},
    {"override-os-certs", "false",
     "Use embedded CA certificates instead of the ones supplied by the OS", true},
    {"skip-certs", "false",
     "Make TLS accept any certificate presented by the server and any host name in that "
     "certificate",
     true},
    {"api-token", "", "The token to use for API communications", false},
    {"backlog", "5", "Number of samples to keep in case of transmission errors", false},
    {"backlog-extra", "7",
     "Number of additional samples to keep in case of transmission errors required to handle "
     "delayed metrics",
     false},
    {"license", "false", "Print the usage terms of this program", true},
    {"log-dir", "/var/log/plexamor/",
     "Directory where this program will write its log (for --log-type=file)", false},
    {"save-file", "/tmp/aggregator.dat", "File where this program will save state between restarts",
     false},
    {"log-type", "file", "Output type for logging (file|syslog|stderr)", false},
    {"log-level", "4", "Logging level (DISABLED, FATAL, ... DEBUG)", false},
    {"log-max-size", "50", "Max. size (in MB) for the log; zero to disable rotation", false},
    {"log-max-backups", "5", "Max. number of logs to keep (0=infinite)", false},
    {"profiling", "", "pprof profiling: <type>/<interval>, e.g. cpu/30s", true},
    {"fetch-config", "true", "Fetch configuration from, and report it to, the API", true},
    {"lock-dir", "/var/lock/plexamor", "Directory where this program will write its lock file",
     false},
    {"pid-dir", "/var/run", "Directory where this program will write its PID file", true},
    {"run-dir", "/var/run/plexamor", "Base run directory for Plexamor's agents", false},
    {"max-query-metrics", "-1", "Maximum number of query metrics to send per category", true},
    {"compress-metrics", "false", "DEPRECATED", true},
    {"compression-level", "-1",
     "Compression level to use when sending metrics to the API. Defaults to the stdlib default.",
     false},
    {"dump-bucket", "", "Bucket name for S3 dumps", true},
    {"dump-key", "", "AWS Key for S3 dumps", true},
    {"dump-secret", "", "AWS Secret for S3 dumps", true},
    {"dump-endpoint", "",
     "Endpoint URL of an S3-compatible store for dumps (empty: the region's endpoint)", true},
    {"snapshot-backoff", "5", "Delay in seconds before flushing metrics to send to the API. ",
     false},
    {"enable-rw-timeouts", "false",
     "Set 1min timeout on all network read/write operations - experimental change, also logs "
     "stack when cancelling requests.",
     true},
    {"audit-cancelled-conns", "false",
     "Dump stacks when cancelling an http request so we can audit why it misbehaves.", true},
    {"help-secret", "false", "Print all configuration options", true},
};

// Gives each test its own configuration and option values, so what one test parses cannot leak
// into the next.
class OptionsTest : public ::testing::Test {
 protected:
  // Order matters here: PresetConfig fills in the configuration file paths, so clearing them has
  // to come after it. With an empty environment and no files, the only values a test sees are the
  // defaults and what it passes itself.
  void SetUp() override {
    PresetConfig(cfg_);
    DeclareOptions(cfg_, opts_);
    cfg_.SetEnvironment({});
    cfg_.ConfigFile.clear();
  }
  config::Config cfg_;
  // DeclareOptions ties these fields to cfg_: a later Parse or SetMultipleWithSource on cfg_ shows
  // up here, which is how the tests read typed results.
  AgentOptions opts_;
};

// The count and the lookups work as a pair. The lookups find a missing or altered option, and the
// count finds an added one that the table does not know: 36 rows and 7 built-in ones make 43. A
// new option therefore needs a row in the table.
TEST_F(OptionsTest, EveryOptionWithDefaultDescriptionAndMarks) {
  size_t count = 0;
  cfg_.Flags().VisitAll([&](const config::Flag&) { count++; });
  EXPECT_EQ(count, std::size(kOptions) + 7);  // the framework's own seven
  for (const Declared& d : kOptions) {
    const config::Flag* f = cfg_.Flags().Lookup(d.name);
    // Has to be an assertion that ends the test, because the next lines dereference the pointer.
    ASSERT_NE(f, nullptr) << d.name;
    EXPECT_EQ(f->defValue, d.def) << d.name;
    EXPECT_EQ(f->usage, d.description) << d.name;
    EXPECT_EQ(cfg_.IsHidden(d.name), d.hidden) << d.name;
  }
  // These two are not in the table, so the loop above does not cover their marks.
  EXPECT_TRUE(cfg_.IsHidden("h"));
  EXPECT_TRUE(cfg_.IsHidden("build-version"));
  EXPECT_EQ(HiddenOptions().size(), 18u);  // seventeen and dump-endpoint
  EXPECT_EQ(HiddenOptions().front(), "robust-rate");
  // The list has an order of its own: compress-metrics is the eleventh hidden row of the table but
  // sits at index 16 here.
  EXPECT_EQ(HiddenOptions()[16], "compress-metrics");
}

TEST_F(OptionsTest, SensitiveOptions) {
  const config::CurrentOptions cur = cfg_.CurrentConfig();
  std::vector<std::string> sensitive;
  for (const auto& [name, opt] : cur)
    if (opt.Sensitive) sensitive.push_back(name);
  // Compares order as well as content, so the names must come out of the iteration with api-token
  // first. An option newly marked sensitive has to be added here.
  EXPECT_EQ(sensitive, (std::vector<std::string>{"api-token", "dump-secret"}));
}

TEST_F(OptionsTest, TypesAcceptTheirSyntax) {
  // Each argument tries one syntax: 0x2a is 2*16+10 = 42, 1m30s is 60+30 = 90 seconds, and 0o7 is
  // octal 7. The rate 0.5 is exact in binary, so comparing it for equality is sound.
  ASSERT_TRUE(cfg_.Parse({"-host-id=0x2a", "-robust-rate=0.5", "-robust-timeout=1m30s",
                          "-snapshot-backoff=0o7", "-log-level=-1", "-fetch-config=false"})
                  .ok());
  EXPECT_EQ(opts_.hostId, 42u);
  EXPECT_EQ(opts_.robustRate, 0.5);
  EXPECT_EQ(opts_.robustTimeout, std::chrono::seconds(90));
  EXPECT_EQ(opts_.snapshotBackoff, 7u);
  EXPECT_EQ(opts_.logLevel, -1);
  EXPECT_FALSE(opts_.fetchConfig);
  // The log level above takes -1, but a host ID has no negative values and refuses the same text.
  EXPECT_EQ(cfg_.Parse({"-host-id=-1"}).message(),
            "invalid value \"-1\" for flag -host-id: parse error");
}

TEST_F(OptionsTest, IdentityAndTerms) {
  EXPECT_EQ(cfg_.Name, "plx-aggregator");
  EXPECT_EQ(cfg_.Version, "1.0.0");
  EXPECT_EQ(cfg_.EnvPrefix, "PLX");
  EXPECT_THAT(std::string(BuildDescription()), ::testing::StartsWith("# Built "));
  EXPECT_THAT(std::string(UsageTerms()), ::testing::HasSubstr("USAGE TERMS"));
  // SetUp emptied ConfigFile, so the preset is applied again to see the default paths, the agent's
  // own file listed before the global one.
  PresetConfig(cfg_);
  EXPECT_EQ(cfg_.ConfigFile, "/etc/plexamor/plx-aggregator.conf,/etc/plexamor/global.conf");
}

TEST(ConfigReportTest, SensitiveValuesAreMasked) {
  const config::CurrentOptions cur = {
      {"api-token", {"tok", "cmdline", true}},
      {"dump-secret", {"", "", true}},
      {"backlog", {"5", "", false}},
      {"aggr-uri", {"1.2.3.4:1", "environ", false}},
  };
  const std::map<std::string, api::ConfigElem> report = ConfigReport(cur);
  // A sensitive value that is set is replaced by the fixed word "secret", while its source stays
  // readable.
  EXPECT_EQ(report.at("api-token"), (api::ConfigElem{"secret", "cmdline", true}));
  // An empty sensitive value stays empty, so the report still tells an unset secret from a set
  // one.
  EXPECT_EQ(report.at("dump-secret"), (api::ConfigElem{"", "", true}));
  EXPECT_EQ(report.at("backlog"), (api::ConfigElem{"5", "", false}));
  EXPECT_EQ(report.at("aggr-uri"), (api::ConfigElem{"1.2.3.4:1", "environ", false}));
}

// The API's values become option texts by the configuration files' rule: whole numbers
// keep every digit for integer options, other numbers take their general text form.
TEST_F(OptionsTest, RemoteValuesBecomeOptionTexts) {
  const std::map<std::string, nlohmann::json> remote = {
      {"backlog", 30},           {"log-type", "stderr"},
      {"skip-certs", true},      {"big", 2000000},
      {"log-max-size", 2000000}, {"compression-level", 9},
      {"aggr-uri", ""},          {"aggr-bin-uri", "localhost:8034"},
      {"profiling", "heap/1m"},  {"robust-rate", 1e6}};
  // "big" and log-max-size carry the same number. Only log-max-size is a declared integer option,
  // so it keeps "2000000" while the undeclared "big" becomes "2e+06". Comparing the whole map also
  // shows that an unknown name and an empty address are passed on, not dropped.
  EXPECT_EQ(AcceptedRemoteConfig(cfg_, remote),
            (std::map<std::string, std::string>{{"backlog", "30"},
                                                {"log-type", "stderr"},
                                                {"skip-certs", "true"},
                                                {"big", "2e+06"},
                                                {"log-max-size", "2000000"},
                                                {"compression-level", "9"},
                                                {"aggr-uri", ""},
                                                {"aggr-bin-uri", "localhost:8034"},
                                                {"profiling", "heap/1m"},
                                                {"robust-rate", "1e+06"}}));
}

// A stored value that start-up would refuse is dropped with a warning naming it; the option
// keeps the value it had.
TEST_F(OptionsTest, RemoteValuesThatWouldBeRefusedAreDroppedWithAWarning) {
  struct Case {
    const char* name;
    nlohmann::json value;
    // Text the log line must contain; some rows give the full message, others only its distinctive
    // end.
    const char* warning;
  };
  // Values sit just past a limit where they can: -3 is one below the lowest level, and port 65536
  // one above the highest. 4294967302 is 2^32 + 6, so cutting it to 32 bits would leave 6, a legal
  // level; the check must see the full number.
  const Case cases[] = {
      {"compression-level", 99,
       "ignoring compression-level \"99\" from the API's configuration: illegal value for "
       "--compression-level: 99 (from -2 to 9)"},
      {"compression-level", -3, "illegal value for --compression-level: -3 (from -2 to 9)"},
      {"compression-level", 4294967302, "illegal value for --compression-level: 4294967302"},
      {"compression-level", "abc",
       "ignoring compression-level \"abc\" from the API's configuration: parse error"},
      {"aggr-uri", "127.0.0.1:70000",
       "ignoring aggr-uri \"127.0.0.1:70000\" from the API's configuration: address "
       "127.0.0.1:70000: invalid port"},
      {"aggr-bin-uri", ":65536", "address :65536: invalid port"},
      {"profiling", "cpu/1ns",
       "ignoring profiling \"cpu/1ns\" from the API's configuration: prof: bad duration in "
       "option 'cpu/1ns': interval is under 1s"},
      {"profiling", "disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"max-query-metrics", 2.5,
       "ignoring max-query-metrics \"2.5\" from the API's configuration: 2.5 is not a whole "
       "number"},
  };
  for (const Case& c : cases) {
    // Created anew in each round, so the count of one line below covers this case alone.
    test_support::LogCapture log(log::LogLevel::kInfo);
    // The valid backlog travels along to show that one refused value does not cost the others.
    const std::map<std::string, nlohmann::json> remote = {{c.name, c.value}, {"backlog", 30}};
    const std::map<std::string, std::string> accepted = AcceptedRemoteConfig(cfg_, remote);
    EXPECT_EQ(accepted, (std::map<std::string, std::string>{{"backlog", "30"}})) << c.name;
    const std::vector<std::string> lines = log.Lines("ignoring ");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_THAT(lines[0], ::testing::HasSubstr("[WARN]"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr(c.warning));
  }
  // Applied, what is left leaves the refused options at the values they had.
  cfg_.SetMultipleWithSource(kSourceApi, AcceptedRemoteConfig(cfg_, {{"compression-level", 99},
                                                                     {"profiling", "cpu/1ns"}}));
  // Both are the declared defaults.
  EXPECT_EQ(opts_.compressionLevel, -1);
  EXPECT_EQ(opts_.profiling, "");
}

// An option another source has set keeps its value: a stored value for it is not looked
// at, so it draws no warning either.
TEST_F(OptionsTest, RemoteValuesForOptionsSetElsewhereAreLeftAlone) {
  ASSERT_TRUE(cfg_.Parse({"-compression-level=5"}).ok());
  // Starts after Parse, so only lines logged by the call below are counted.
  test_support::LogCapture log(log::LogLevel::kInfo);
  // 99 would be refused with a warning if it were checked, so an empty result together with an
  // empty log shows that it was skipped before the check.
  EXPECT_TRUE(AcceptedRemoteConfig(cfg_, {{"compression-level", 99}}).empty());
  EXPECT_TRUE(log.Lines("ignoring ").empty());
  EXPECT_EQ(opts_.compressionLevel, 5);
}

// Covers the inclusive ends of the ranges: levels -2 and 9, ports 0 and 65535, and the shortest
// profiling interval, 1s. Empty text passes for an address and for profiling. "anything" passes
// for backlog because this function does not judge that option's text, so an empty message is no
// proof that the text would parse.
TEST(CheckOptionTextTest, AcceptsWhatStartUpTakes) {
  const std::pair<const char*, const char*> accepted[] = {
      {"compression-level", "-2"}, {"compression-level", "9"},
      {"compression-level", "-1"}, {"aggr-uri", "127.0.0.1:65535"},
      {"aggr-uri", "[::1]:0"},     {"aggr-bin-uri", ""},
      {"profiling", ""},           {"profiling", "cpu/1s"},
      {"backlog", "anything"},
  };
  for (const auto& [name, text] : accepted)
    EXPECT_EQ(CheckOptionText(name, text).message(), "") << name << " " << text;
}

}  // namespace
}  // namespace plx::agent
