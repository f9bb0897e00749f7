/*
 * Builds the agent's manual page as one roff string. Render appends the sections in page order;
 * option texts and prose pass through RoffEscape, while its own markup is written raw. Defaults,
 * paths, exit codes and the shutdown time come from the config and the program's constants, so
 * those parts follow the code, whereas the prose around them is fixed text. The options must be
 * declared in the config before Render runs, as it lists and looks up what it finds there.
 */
#include "man_page.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <string_view>
#include <vector>

#include "core/textfmt.h"
#include "proc/exit.h"
#include "proc/lock.h"
#include "proc/signals.h"

namespace plx::manpage {
namespace {

constexpr char kRunDirPart[] = "{RUNDIR}";

// Empty items are dropped, so a,,b gives a and b; spaces are kept as part of an item.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away and
    // the last item would repeat forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The declared default of an option, or empty when the program has no such option.
std::string DefaultOf(config::Config& cfg, std::string_view name) {
  const config::Flag* f = cfg.Flags().Lookup(name);
  return f == nullptr ? std::string() : f->defValue;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes;
  // hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A paragraph item: a bold tag line, then the body.
void Item(std::string& out, std::string_view tag, std::string_view body) {
  // .TP takes just the next input line as its tag. RoffEscape turns newlines into spaces, so
  // neither tag nor body can spill onto another line.
  out += ".TP\n\\fB" + RoffEscape(tag) + "\\fR\n" + RoffEscape(body) + "\n";
}

std::string JoinPath(std::string_view dir, std::string_view file) {
  std::string out(dir);
  // /var/log and /var/log/ give the same result, and an empty directory leaves the bare file name
  // instead of a path at the root.
  if (!out.empty() && out.back() != '/') out += '/';
  return out + std::string(file);
}

}  // namespace

// Only the option part is converted: prefix App with host-id gives App_HOST_ID.
std::string EnvironmentName(std::string_view prefix, std::string_view option) {
  std::string out = std::string(prefix) + "_";
  for (char c : option)
    out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Escape a text once only, since a second pass would make the first one's backslashes visible.
// Markup must be added around the result, not passed in.
std::string RoffEscape(std::string_view text) {
  std::string out;
  // A line that starts with a period or an apostrophe would be read as a request.
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare - may be typeset as a hyphen, which does not match when an option name is searched
      // for or copied; --run-dir becomes \-\-run\-dir.
      out += "\\-";
    } else if (c == '\n') {
      // Keeps the text on one input line, which is why testing only its first character for a
      // request is enough.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Render(config::Config& cfg, std::string_view date) {
  const std::string name = cfg.Name;
  const std::vector<std::string> synopsis = [&] {
    std::vector<std::string> lines;
    std::string_view s = cfg.Synopsis;
    while (!s.empty()) {
      const size_t nl = s.find('\n');
      lines.emplace_back(s.substr(0, nl));
      if (nl == std::string_view::npos) break;
      s.remove_prefix(nl + 1);
    }
    return lines;
  }();
  // The first synopsis line serves as the one-line summary, without its final period; the
  // description below still prints that line whole. With no synopsis the program's name stands in.
  std::string summary = synopsis.empty() ? name : synopsis.front();
  if (summary.ends_with('.')) summary.pop_back();

  std::string out;
  out += ".\\\" Generated from the program's option table at build time; edit that, not this.\n";
  out += fmt::format(".TH {} 8 \"{}\" \"{} {}\" \"System Administration\"\n", Upper(name), date,
                     name, cfg.Version);
  // No hyphenation and a ragged right margin: option names and values stay whole.
  out += ".nh\n.ad l\n";

  out += ".SH NAME\n" + RoffEscape(name) + " \\- " + RoffEscape(summary) + "\n";

  out +=
      ".SH SYNOPSIS\n.B " + RoffEscape(name) + "\n[\\fB\\-\\fIoption\\fR[\\fB=\\fIvalue\\fR]]...\n";

  out += ".SH DESCRIPTION\n";
  for (const std::string& line : synopsis) out += RoffEscape(line) + "\n.PP\n";
  // Escaping comes after formatting, so the inserted name is escaped along with the prose.
  out += RoffEscape(fmt::format(
      "{} is a long-running agent. Other monitoring agents on the host send it metric "
      "observations: text lines over UDP (--aggr-uri), binary messages over UDP "
      "(--aggr-bin-uri) and over a Unix stream socket. It accumulates them per host and "
      "metric at one-second resolution, snapshots every finished minute, and posts the "
      "series, gzip-compressed, to the monitoring service's API (--api-uri), keeping a "
      "backlog for failed transmissions. It runs in the foreground until it receives a "
      "stop signal.",
      name));
  out += "\n";

  out += ".SH OPTIONS\n";
  out += RoffEscape(
      "An option is given as -name=value or --name=value; a non-boolean option also takes "
      "its value as the next argument (-name value), and a boolean option given alone means "
      "true. Each option is listed with the kind of value it takes, its default and the "
      "environment variable that can set it.");
  out += "\n";
  cfg.Flags().VisitAll([&](const config::Flag& f) {
    // Hidden options are left out of the page, though they are declared like the others.
    if (cfg.IsHidden(f.name)) return;
    // Name, type and default share one input line because that line is the .TP tag; the usage text
    // on the next line becomes the body.
    out += ".TP\n\\fB\\-" + RoffEscape(f.name) + "\\fR=\\fI" + RoffEscape(f.value->TypeName()) +
           "\\fR (default: " + RoffEscape(core::Quote(f.defValue)) + ")\n";
    out += RoffEscape(f.usage) + "\n";
    if (!cfg.EnvPrefix.empty()) {
      // .br starts a new line without leaving the option's indented paragraph.
      out +=
          ".br\nEnvironment: \\fB" + RoffEscape(EnvironmentName(cfg.EnvPrefix, f.name)) + "\\fR\n";
    }
  });

  out += ".SH ENVIRONMENT\n";
  // Without a prefix options have no environment names, so this paragraph is dropped, as are the
  // Environment lines above.
  if (!cfg.EnvPrefix.empty()) {
    out += RoffEscape(fmt::format(
        "Every option can be set by an environment variable: {}_ followed by the option's "
        "name in upper case with each - written as _, for example {}=42 for --host-id.",
        cfg.EnvPrefix, EnvironmentName(cfg.EnvPrefix, "host-id")));
    out += "\n.PP\n";
  }
  out += RoffEscape(
      "An option takes the value of the first source that sets it, in this order: the "
      "command line, the environment, the configuration files (--config-file), the "
      "parameter store (--parameter-store-prefix), the configuration fetched from the API, "
      "and finally its default.");
  out += "\n";
  Item(out, proc::kSupervisorEnv,
       "When set to a non-empty value the agent runs under its supervisor and takes no "
       "process lock.");

  out += ".SH FILES\n";
  for (const std::string& file : SplitList(cfg.ConfigFile))
    Item(out, file, "A configuration file: one JSON object of option names and values.");
  // The socket's default can contain the run directory as a placeholder; filling in that option's
  // own default shows a complete path. An empty result drops the entry.
  const std::string unixSocket = proc::ReplacePathPart(DefaultOf(cfg, "aggr-unix-bin-uri"),
                                                       kRunDirPart, DefaultOf(cfg, "run-dir"));
  if (!unixSocket.empty()) {
    Item(out, unixSocket,
         "The Unix stream socket for binary messages, under the run directory (--run-dir).");
  }
  Item(out, DefaultOf(cfg, "save-file"),
       "The state file (--save-file): the unfinished minutes are saved here at a stop and read "
       "back, once, at the next start.");
  // HOSTID stays a literal word, since the real id is not known when the page is built.
  Item(out, JoinPath(DefaultOf(cfg, "lock-dir"), name + "_HOSTID"),
       "The process lock (--lock-dir), one per host id: a second instance for the same host "
       "id ends at once.");
  Item(out, JoinPath(DefaultOf(cfg, "log-dir"), name + ".log"),
       "The log (--log-dir) with --log-type=file, rotated by size (--log-max-size, "
       "--log-max-backups).");

  out += ".SH SIGNALS\n";
  Item(out, "SIGHUP, SIGINT, SIGTERM",
       fmt::format("Stop the agent: it reports its shutdown to the API, drains what it has "
                   "accumulated, saves the state file and exits with status 0, within {} "
                   "seconds. A second stop signal during the shutdown changes nothing.",
                   core::FormatGeneralDouble(
                       std::chrono::duration<double>(proc::kShutdownBudget).count())));
  // This sentence and the signal names above are fixed text, so a change to signal handling must
  // be made here too.
  out += RoffEscape("No other signal is handled.") + "\n";

  out += ".SH EXIT STATUS\n";
  // The numbers come from the program's constants but the list is kept by hand: a new exit status
  // needs its own entry. Entries print in the order given, not sorted.
  const std::vector<std::pair<int, std::string>> statuses = {
      {proc::kExitOk, "Orderly exit after a stop signal; usage, version or terms printed."},
      {proc::kExitFatal,
       "A fatal error: options that cannot be parsed, no host id, a bad log type, a listener "
       "that cannot bind, a lock directory that cannot be created."},
      {proc::kExitNoApiToken, "No API token (--api-token)."},
      {proc::kExitBadProxy, "The network set-up failed (--proxy-uri)."},
      {proc::kExitLocked, "Another instance holds the process lock for this host id."},
      {proc::kExitConfigFetch, "The configuration could not be fetched from the API."},
      {proc::kExitPanic, "An unhandled failure of the main task."},
  };
  for (const auto& [status, text] : statuses) Item(out, std::to_string(status), text);

  out += ".SH SEE ALSO\n";
  out += "\\fBsystemd.service\\fR(5), \\fBsystemctl\\fR(1), \\fBjournalctl\\fR(1)\n";
  return out;
}

}  // namespace plx::manpage
