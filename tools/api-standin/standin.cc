/*
 * Runs a loopback HTTP server whose catch-all handlers lead requests into Handle. Handle reads the
 * body under the size limit, applies a failure rule or lets Serve pick the endpoint, then waits
 * out a delay rule, counts the request, fills in the answer and emits a line. An Outcome carries
 * status, kind, summary and answer through these steps. One mutex guards the stop flag, the
 * counters and the writes to the store. Start must succeed before BaseUrl is useful, and Stop
 * wakes delayed requests before it joins the server's thread.
 */
#include "standin.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <time.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/json_parse.h"
#include "payload/json_reader.h"
#include "payload/json_writer.h"

namespace plx::standin {

namespace {

constexpr char kJsonType[] = "application/json";

bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

core::Result<Rule> ParseRule(const std::string& flag, const std::string& value, bool is_delay) {
  // The last = splits the rule, so PATH may itself contain one: /a=b=503 gives the pattern /a=b
  // and the value 503.
  size_t eq = value.rfind('=');
  if (eq == std::string::npos || eq == 0 || value[0] != '/')
    return core::Error(flag + " wants PATH=VALUE with PATH starting with /: " + value);
  Rule r;
  r.pattern = value.substr(0, eq);
  std::string v = value.substr(eq + 1);
  if (is_delay) {
    auto d = ParseDuration(v);
    if (!d.ok()) return core::Error(flag + " " + value + ": " + d.error().message());
    r.delay = d.value();
  } else {
    int status = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
    // from_chars stops at the first character that is no digit, so the end pointer is compared
    // too; otherwise 503x would pass as 503.
    if (ec != std::errc() || p != v.data() + v.size() || status < 100 || status > 599)
      return core::Error(flag + " " + value + ": status must be 100..599");
    r.status = status;
  }
  return r;
}

std::string Clock() {
  time_t now = time(nullptr);
  tm parts{};
  // gmtime_r fills a local struct, since requests run on several threads and gmtime shares one
  // static buffer. The time is UTC.
  gmtime_r(&now, &parts);
  char buf[16];
  strftime(buf, sizeof(buf), "%H:%M:%S", &parts);
  return buf;
}

// The endpoint path: what follows the version segment, without the query.
std::string EndpointOf(const std::string& path) {
  // The first version segment followed by a slash counts: /api/v2/events gives /events. Without
  // one the result is empty, which matches no rule starting with a slash and which Serve answers
  // with 404.
  size_t v = path.find(std::string(kVersionSegment) + "/");
  if (v == std::string::npos) return "";
  return path.substr(v + std::string(kVersionSegment).size());
}

// A request body as JSON; a discarded value when it is not JSON or exceeds the bounds.
nlohmann::json ParseBody(const std::string& body) {
  core::Result<nlohmann::json> j = core::ParseJson(body);
  // A discarded value answers false to is_object and is_string, so the type checks in Serve catch
  // unparsable bodies as well.
  if (!j.ok()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(j.value());
}

std::string Plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

core::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  int64_t n = 0;
  // Parsing leaves p just past the digits, and what remains must be exactly a unit: 70s gives 70
  // and "s", so 70000 ms. A bare 70 and 1.5s are both refused, because an empty rest or ".5s" is
  // no unit. from_chars accepts a minus sign, hence the check for negative values.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || n < 0) return core::Error("invalid duration " + std::string(text));
  std::string_view unit(p, text.data() + text.size() - p);
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "s") return std::chrono::milliseconds(n * 1000);
  if (unit == "m") return std::chrono::milliseconds(n * 60 * 1000);
  if (unit == "h") return std::chrono::milliseconds(n * 3600 * 1000);
  return core::Error("invalid duration " + std::string(text) + " (units: ms, s, m, h)");
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  for (;;) {
    size_t ps = pattern.find('/', 1);
    size_t qs = path.find('/', 1);
    std::string_view pseg = pattern.substr(0, ps);
    std::string_view qseg = path.substr(0, qs);
    if (pseg == "/*" ? qseg.size() < 2 : pseg != qseg) return false;
    if (ps == std::string_view::npos || qs == std::string_view::npos)
      return ps == std::string_view::npos && qs == std::string_view::npos;
    pattern = pattern.substr(ps);
    path = path.substr(qs);
  }
}

std::string Usage() {
  return "usage: plx-api-standin [options]\n"
         "  --host ADDR         loopback address to listen on (127.0.0.1, ::1; default "
         "127.0.0.1)\n"
         "  --port N            port (default 0: any free port, printed at start)\n"
         "  --fail PATH=STATUS  answer PATH with STATUS, e.g. --fail /metrics/series=503\n"
         "  --delay PATH=TIME   answer PATH after TIME (ms, s, m, h), e.g. --delay "
         "/metrics/series=70s\n"
         "  --max-body BYTES    refuse request bodies larger than BYTES with 413\n"
         "  --store DIR         append received series to DIR/series.jsonl, one host per line,\n"
         "                      and write profiles to DIR/profiles/TYPE-N.pb.gz\n"
         "  --agent-config FILE JSON object answered to configuration requests (default {})\n"
         "  --quiet             no line per request\n"
         "PATH is the path after /v2; '*' stands for one segment: /hosts/*/agents/*/checkin\n";
}

core::Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances the loop's own index, so that the value is not read as the next option.
    auto value = [&]() -> core::Result<std::string> {
      if (i + 1 >= args.size()) return core::Error(a + " wants a value");
      return args[++i];
    };
    if (a == "--quiet") {
      o.quiet = true;
      continue;
    }
    // Unknown names are refused before a value is asked for, so a mistyped last option is reported
    // as unknown, not as lacking a value. It also leaves --agent-config as the one name that can
    // reach the final else.
    if (a != "--host" && a != "--port" && a != "--fail" && a != "--delay" && a != "--store" &&
        a != "--max-body" && a != "--agent-config")
      return core::Error("unknown argument " + a);
    auto v = value();
    if (!v.ok()) return v.error();
    const std::string& s = v.value();
    if (a == "--host") {
      if (!IsLoopback(s)) return core::Error("--host must be a loopback address: " + s);
      o.host = s;
    } else if (a == "--port" || a == "--max-body") {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // The upper bound applies to the port only and makes the cast to int below lossless;
      // --max-body keeps the full 64-bit range.
      if (ec != std::errc() || p != s.data() + s.size() || n < 0 || (a == "--port" && n > 65535))
        return core::Error(a + " wants a number: " + s);
      if (a == "--port") {
        o.port = static_cast<int>(n);
      } else {
        o.max_body = n;
      }
    } else if (a == "--fail" || a == "--delay") {
      auto r = ParseRule(a, s, a == "--delay");
      if (!r.ok()) return r.error();
      (a == "--fail" ? o.fail : o.delay).push_back(r.value());
    } else if (a == "--store") {
      o.store_dir = s;
    } else {
      std::ifstream in(s);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The buffer iterators do not touch the stream's state flags, so after the read this still
      // shows whether the file could be opened.
      if (!in.good() && !in.eof()) return core::Error("cannot read " + s);
      core::Result<nlohmann::json> parsed = core::ParseJson(text);
      if (!parsed.ok()) return core::Error(s + ": " + parsed.error().message());
      if (!parsed.value().is_object()) return core::Error(s + " does not hold a JSON object");
      o.agent_config = parsed.value().dump();
    }
  }
  return o;
}

StandIn::StandIn(Options options, LineSink sink)
    : options_(std::move(options)),
      sink_(std::move(sink)),
      server_(std::make_unique<httplib::Server>()) {
  // Sends small answers at once instead of letting Nagle's algorithm hold them back.
  server_->set_tcp_nodelay(true);
  // Bodies are taken through a reader, so that their size is checked before and while
  // they are inflated, never after.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    // GET carries no body reader here, so Serve sees an empty body.
    Handle(req, res, nullptr);
  };
  auto reading = [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& read) { Handle(req, res, &read); };
  // The pattern takes any path, so unknown ones reach Handle too and are counted and logged. The
  // handlers hold this, so the object must outlive the running server.
  server_->Get(".*", plain);
  server_->Post(".*", reading);
  server_->Put(".*", reading);
  server_->Delete(".*", reading);
  server_->Patch(".*", reading);
}

StandIn::~StandIn() {
  // The thread must be joined before the members go: destroying a joinable std::thread ends the
  // program, and running handlers still use the members.
  Stop();
}

core::Result<int> StandIn::Start() {
  // Checked here as well as in ParseArgs, because Options can be filled in directly.
  if (!IsLoopback(options_.host))
    return core::Error("refusing to listen on a non-loopback address: " + options_.host);
  if (!options_.store_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.store_dir, ec);
    if (ec) return core::Error("cannot create " + options_.store_dir + ": " + ec.message());
  }
  // Binding happens on the caller's thread, so a port already in use is returned as an error; only
  // the accept loop runs on the new thread. With port 0 the system chooses, and bind_to_any_port
  // returns the choice.
  port_ = options_.port == 0
              ? server_->bind_to_any_port(options_.host)
              : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) return core::Error("cannot listen on " + options_.host);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits until the accept loop runs, so that Stop acts on a running server. After 5000 sleeps of
  // at least 1 ms it gives up and the port is returned all the same.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void StandIn::Stop() {
  {
    // Set under the mutex that Sleep holds while testing the flag; otherwise the notification
    // could fall between its test and its wait and be lost.
    core::MutexLock lk(mu_);
    stopping_ = true;
  }
  stopping_cv_.NotifyAll();
  // Makes Stop harmless without a Start and when called again, as by the destructor. Sleepers are
  // woken first because the join waits for requests in progress: a 70 s delay would otherwise hold
  // it up that long.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string StandIn::BaseUrl() const {
  // An IPv6 address needs brackets in a URL, or its colons would run into the port separator. The
  // port is 0 until Start has bound one.
  std::string host = options_.host == "::1" ? "[::1]" : options_.host;
  return "http://" + host + ":" + std::to_string(port_) + "/api";
}

int StandIn::Count(const std::string& kind) const {
  core::MutexLock lk(mu_);
  // Uses find, not operator[], which would add an entry for each unknown kind asked about.
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

const Rule* StandIn::Find(const std::vector<Rule>& rules, const std::string& endpoint) const {
  // The first match wins, so a specific rule must precede a broader one on the command line. The
  // pointer refers into the given vector, which must stay unchanged while it is used.
  for (const Rule& r : rules)
    if (PathMatches(r.pattern, endpoint)) return &r;
  return nullptr;
}

bool StandIn::Sleep(std::chrono::milliseconds d) {
  // A fixed deadline keeps early wake-ups from lengthening the wait, and the steady clock ignores
  // changes to the system time. The result is true after the full delay and false when stopping
  // cut it short.
  const auto deadline = std::chrono::steady_clock::now() + d;
  core::MutexLock lk(mu_);
  while (!stopping_) {
    if (!stopping_cv_.WaitUntil(mu_, deadline)) return !stopping_;
  }
  return false;
}

void StandIn::Emit(const std::string& line) {
  // Quiet silences the sink too. Handle calls this from request threads with no lock held, so a
  // sink must cope with simultaneous calls.
  if (options_.quiet) return;
  if (sink_) {
    sink_(line);
  } else {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

StandIn::Outcome StandIn::Series(const std::string& body) {
  Outcome o;
  o.kind = "series";
  auto parsed = payload::ParsePayloadJson(body);
  if (!parsed.ok()) {
    o.status = 400;
    o.summary = "bad payload: " + parsed.error().message();
    return o;
  }
  size_t series = 0;
  size_t points = 0;
  for (const auto& hm : parsed.value()) {
    series += hm.Metrics.size();
    for (const auto& m : hm.Metrics) points += m.Points.size();
  }
  o.summary = Plural(parsed.value().size(), "host") + ", " + std::to_string(series) + " series, " +
              Plural(points, "point");
  if (!options_.store_dir.empty()) {
    std::string lines;
    for (const auto& hm : parsed.value()) {
      auto one = payload::EncodePayloadJson({hm});
      if (!one.ok()) continue;
      // One host's record: the array of one without its brackets.
      lines.append(one.value(), 1, one.value().size() - 2).append("\n");
    }
    // The lines are built beforehand, so the lock is held only for the file write.
    core::MutexLock lk(mu_);
    std::ofstream out(options_.store_dir + "/" + kSeriesFile, std::ios::app);
    out << lines;
    if (!out) {
      o.status = 500;
      o.summary += "; cannot store";
    }
  }
  return o;
}

void StandIn::StoreProfile(const std::string& type, const std::string& base64, Outcome& o) {
  // The type comes from the request path: only a plain word names a file.
  static const std::regex kWord(R"([a-z0-9_-]{1,32})");
  std::string bytes(base64.size() / 4 * 3, '\0');
  // Length and type are checked before decoding, so the decoder sees only whole groups of four,
  // and a type such as ../x never becomes part of a file name.
  const int n = base64.size() % 4 != 0 || !std::regex_match(type, kWord)
                    ? -1
                    : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(base64.data()),
                                      static_cast<int>(base64.size()));
  if (n < 0) {
    o.status = 400;
    o.summary += "; bad profile";
    return;
  }
  // EVP_DecodeBlock counts padding as decoded zero bytes: for TQ== it returns 3, and taking off
  // the two = signs leaves the one real byte.
  size_t pad = 0;
  while (pad < 2 && pad < base64.size() && base64[base64.size() - 1 - pad] == '=') ++pad;
  bytes.resize(static_cast<size_t>(n) - pad);
  core::MutexLock lk(mu_);
  const std::filesystem::path dir = std::filesystem::path(options_.store_dir) / kProfileDir;
  std::error_code ec;
  // The error code is not tested: if the folder is missing, opening the file below fails and the
  // request gets 500.
  std::filesystem::create_directories(dir, ec);
  // One counter serves all types, so cpu-1 may be followed by heap-2. A new run starts again at 1
  // and replaces files of the same name.
  const std::string file = type + "-" + std::to_string(++profiles_) + ".pb.gz";
  std::ofstream out(dir / file, std::ios::binary);
  out << bytes;
  if (!out) {
    o.status = 500;
    o.summary += "; cannot store";
  }
}

void StandIn::Serve(const std::string& method, const std::string& endpoint, const std::string& body,
                    Outcome& o) {
  // The host must be digits and the agent one segment; the rest keeps its slash.
  // /hosts/7/agents/a1/checkin gives 7, a1 and /checkin.
  static const std::regex kAgent(R"(/hosts/(\d+)/agents/([^/]+)(/.*))");
  std::smatch m;
  if (method == "POST" && endpoint == "/metrics/series") {
    o = Series(body);
    return;
  }
  if (method == "POST" && endpoint == "/events") {
    // The kind is set before the body is examined, so a bad body still counts under its endpoint
    // and Handle's error text can name it.
    o.kind = "events";
    nlohmann::json j = ParseBody(body);
    if (!j.is_object()) {
      o.status = 400;
      o.summary = "bad event JSON";
    } else {
      // A missing member yields the default, but one of another type makes value() throw, which
      // Handle turns into 400.
      o.summary =
          j.value("level", "") + " \"" + j.value("type", "") + "\": " + j.value("message", "");
    }
    return;
  }
  if (!std::regex_match(endpoint, m, kAgent)) {
    o.status = 404;
    o.summary = "no such endpoint";
    return;
  }
  std::string who = "host " + m[1].str() + " agent " + m[2].str();
  std::string rest = m[3].str();
  // Parsed before the endpoint is known. For GET the body is empty and j is discarded, which the
  // /config branch never looks at.
  nlohmann::json j = ParseBody(body);
  if (method == "POST" && rest == "/checkin") {
    o.kind = "checkin";
    if (!j.is_object()) {
      o.status = 400;
      o.summary = "bad check-in JSON";
      return;
    }
    std::string tasks;
    for (const auto& t : j.value("tasks", nlohmann::json::array()))
      tasks += " " + t.value("name", "?") + "=" + t.value("status", "?");
    o.summary = who + " version " + j.value("version", "") + ":" + tasks;
  } else if (method == "GET" && rest == "/config") {
    o.kind = "config";
    o.answer = options_.agent_config.empty() ? "{}" : options_.agent_config;
    o.summary = who;
  } else if (method == "PUT" && rest == "/config/current") {
    o.kind = "config-report";
    if (!j.is_object()) {
      o.status = 400;
      o.summary = "bad configuration JSON";
      return;
    }
    o.answer = "{}";
    o.summary = who + ", " + Plural(j.value("Elems", nlohmann::json::object()).size(), "option");
  } else if (method == "POST" && rest.starts_with("/profiles/")) {
    o.kind = "profile";
    if (!j.is_string()) {
      o.status = 400;
      o.summary = "bad profile JSON";
      return;
    }
    const std::string& text = j.get_ref<const std::string&>();
    // Skips the 10 characters of "/profiles/": /profiles/cpu gives cpu. The text is decoded only
    // when a store folder is set, so without one bad base64 is not noticed.
    const std::string type = rest.substr(10);
    o.summary = who + " " + type + ", " + std::to_string(text.size()) + " base64 characters";
    if (!options_.store_dir.empty()) StoreProfile(type, text, o);
  } else {
    o.status = 404;
    o.summary = "no such endpoint";
  }
  return;
}

void StandIn::Handle(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* read) {
  const std::string endpoint = EndpointOf(req.path);
  const std::string wire_length = req.get_header_value("Content-Length");
  const std::string encoding = req.get_header_value("Content-Encoding");
  Outcome o;
  // Stays 0 when the header is absent or not a number, as with a chunked body; the limit then
  // rests on the bytes counted while reading.
  int64_t length = 0;
  std::from_chars(wire_length.data(), wire_length.data() + wire_length.size(), length);
  const uint64_t limit = options_.max_body > 0 ? static_cast<uint64_t>(options_.max_body) : 0;
  std::string body;
  bool too_large = limit > 0 && length > options_.max_body;
  bool unread = too_large;
  if (!too_large && read != nullptr) {
    // The reader hands on inflated bytes: stop as soon as they pass the limit.
    unread = !(*read)([&](const char* data, size_t n) {
      if (limit > 0 && body.size() + n > limit) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
  }
  // On a kept connection the leftover bytes would be taken for the next request.
  if (unread) res.set_header("Connection", "close");  // the rest of the body stays unread
  // A failure rule wins even over the size limit. Such a request never reaches Serve, so nothing
  // is stored and it counts as "unknown".
  if (const Rule* f = Find(options_.fail, endpoint)) {
    o.status = f->status;
    o.summary = "failing as told";
  } else if (too_large) {
    o.status = 413;
    o.summary = length > options_.max_body
                    ? "body of " + wire_length + " bytes refused"
                    : "body inflating past " + std::to_string(limit) + " bytes refused";
  } else if (unread) {
    o.status = 400;
    o.summary = "body unreadable";
  } else {
    try {
      Serve(req.method, endpoint, body, o);
    } catch (const nlohmann::json::exception& e) {
      // A body of the right kind whose members have the wrong types.
      o.status = 400;
      // An answer left by Serve would be sent below in place of the error object.
      o.answer.clear();
      o.summary = "bad " + o.kind + " JSON: " + e.what();
    }
  }
  // The delay follows the serving, so series and profiles are already stored while the client
  // waits.
  if (const Rule* d = Find(options_.delay, endpoint)) {
    if (!Sleep(d->delay)) o.summary += " (delay cut short)";
  }
  {
    // Counted before the answer goes out, so a client that has its answer finds the request in
    // Count.
    core::MutexLock lk(mu_);
    counts_[o.kind]++;
  }
  res.status = o.status;
  if (!o.answer.empty()) {
    res.set_content(o.answer, kJsonType);
  } else if (o.status > 299) {
    res.set_content(nlohmann::json{{"error", o.summary}}.dump(), kJsonType);
  }
  std::string auth = req.has_header("Authorization") ? "" : " (no token)";
  std::string wire = wire_length.empty() ? "" : ", " + wire_length + " bytes";
  if (!encoding.empty()) wire += " " + encoding;
  Emit(Clock() + " " + req.method + " " + req.path + " -> " + std::to_string(o.status) + " " +
       o.summary + wire + auth);
}

}  // namespace plx::standin
