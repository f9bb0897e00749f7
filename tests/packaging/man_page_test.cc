// The generated manual page against the --help text of the same program: every option
// --help shows is on the page with the same default and description, and nothing else is;
// the page renders without a warning.
#include "man_page.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/options.h"
#include "config/config.h"
#include "packaging/run_command.h"

namespace plx::packaging_test {
namespace {

struct HelpEntry {
  std::string name;
  std::string quotedDefault;
  std::string description;
};

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string CollapseBlanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return TrimRight(out);
}

// The option entries of the usage text: "  -name=QUOTED" padded to 30 columns and the
// description from column 32, or on the next line when the head is longer.
std::vector<HelpEntry> ParseHelp(const std::string& help) {
  std::vector<std::string> lines;
  std::istringstream in(help);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::vector<HelpEntry> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with("  Flag")) break;
    if (!l.starts_with("  -")) continue;
    std::string head, desc;
    if (l.size() > 31 && l[30] == ' ') {
      head = TrimRight(l.substr(0, 30));
      desc = l.substr(31);
    } else {
      head = l;
      if (i + 1 < lines.size() && lines[i + 1].size() > 31) desc = lines[++i].substr(31);
    }
    const size_t eq = head.find('=');
    out.push_back({head.substr(3, eq - 3), head.substr(eq + 1), desc});
  }
  return out;
}

class ManPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::PresetConfig(cfg_);
    agent::DeclareOptions(cfg_, opts_);
    page_ = ReadWholeFile(PLX_MANPAGE_FILE);
    ASSERT_FALSE(page_.empty()) << "no manual page at " << PLX_MANPAGE_FILE;
  }
  // The page as a reader sees it, plain ASCII, blanks collapsed.
  std::string Rendered() {
    if (!HaveProgram("groff")) return {};
    const CommandResult r = RunCommand({"groff", "-man", "-Tascii", "-P-cbou", PLX_MANPAGE_FILE});
    EXPECT_EQ(r.status, 0) << r.output;
    return CollapseBlanks(r.output);
  }

  config::Config cfg_;
  agent::AgentOptions opts_;
  std::string page_;
};

TEST_F(ManPageTest, EveryHelpOptionAppearsWithTheSameDefaultAndText) {
  const std::string shown = Rendered();
  if (shown.empty()) GTEST_SKIP() << "groff is not installed (Debian: groff-base)";
  const std::vector<HelpEntry> help = ParseHelp(cfg_.UsageText(false));
  ASSERT_GT(help.size(), 20u);
  for (const HelpEntry& e : help) {
    const size_t at = shown.find(" -" + e.name + "=");
    ASSERT_NE(at, std::string::npos) << e.name << " is missing";
    const std::string rest = "(default: " + e.quotedDefault + ") " + CollapseBlanks(e.description);
    const size_t detail = shown.find(rest, at);
    EXPECT_TRUE(detail != std::string::npos && detail - at < 40)
        << e.name << ": expected \"" << rest << "\" in\n"
        << shown.substr(at, 200);
    // The variable named for it sets this very option.
    const std::string env = manpage::EnvironmentName(cfg_.EnvPrefix, e.name);
    EXPECT_NE(shown.find("Environment: " + env, at), std::string::npos) << env;
    const auto back = cfg_.Normalize({env + "=x"});
    EXPECT_EQ(back.count(e.name), 1u) << env;
  }
  // Nothing besides: one entry per option --help shows, no hidden one.
  size_t entries = 0;
  for (size_t at = shown.find(" (default: "); at != std::string::npos;
       at = shown.find(" (default: ", at + 1))
    ++entries;
  EXPECT_EQ(entries, help.size());
  cfg_.Flags().VisitAll([&](const config::Flag& f) {
    if (cfg_.IsHidden(f.name)) {
      EXPECT_EQ(shown.find(" -" + f.name + "="), std::string::npos) << f.name << " is hidden";
    }
  });
}

TEST_F(ManPageTest, HasEverySectionAndRendersWithoutWarnings) {
  for (const char* section :
       {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH OPTIONS", ".SH ENVIRONMENT",
        ".SH FILES", ".SH SIGNALS", ".SH EXIT STATUS", ".SH SEE ALSO"})
    EXPECT_NE(page_.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  const std::string shown = Rendered();
  if (shown.empty()) GTEST_SKIP() << "groff is not installed (Debian: groff-base)";
  // Paths and statuses come from the option defaults and the exit table.
  for (const char* text :
       {"/var/run/plexamor/plx-aggregator/ipc.gob", "/tmp/aggregator.dat",
        "/var/lock/plexamor/plx-aggregator_HOSTID", "/var/log/plexamor/plx-aggregator.log",
        "within 5.5 seconds", "SIGHUP, SIGINT, SIGTERM", " 125 An unhandled failure"})
    EXPECT_NE(shown.find(text), std::string::npos) << text;
  for (const char* device : {"-Tutf8", "-Tascii"}) {
    const CommandResult r = RunCommand({"groff", "-man", device, "-ww", "-z", PLX_MANPAGE_FILE});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "") << device;
  }
}

TEST(RoffEscapeTest, KeepsTextLiteral) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"--log-type=file", "\\-\\-log\\-type=file"},
      {"a\\b", "a\\eb"},
      {".starts like a request", "\\&.starts like a request"},
      {"'quoted", "\\&'quoted"},
      {"two\nlines", "two lines"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(manpage::RoffEscape(in), want) << in;
}

}  // namespace
}  // namespace plx::packaging_test
