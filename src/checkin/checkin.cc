/*
 * Keeps a table with the latest status of each named task and reports it to the API from time to
 * time. StartWithTimeout hands a task its State, whose changes go through setState into
 * Registry::Update, which writes the row that Send later copies into a request. A task with a
 * time-out also gets a watchdog thread that marks it when it falls silent. Locks are taken in the
 * order state, then registry, so registry code must not hold its own lock while it calls into a
 * state or joins its thread. Setup must run before the first Send, but tasks may start earlier.
 */
#include "checkin/checkin.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include "api/client.h"
#include "checkin/ident.h"
#include "core/error.h"
#include "core/thread_start.h"
#include "log/log.h"

namespace plx::checkin {

namespace {

uint32_t Seconds(std::chrono::system_clock::time_point t) {
  return core::Ts::FromTime(t).sec;
}

// "2006-01-02 15:04:05 +0000 UTC"
std::string FormatUtc(core::Ts t) {
  // gmtime_r yields UTC, which is what makes the literal "+0000 UTC" in the format correct; the 29
  // characters fit easily into buf.
  time_t secs = static_cast<time_t>(t.sec);
  tm parts{};
  gmtime_r(&secs, &parts);
  char buf[64];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S +0000 UTC", &parts);
  return std::string(buf, n);
}

}  // namespace

// The State handed to one task. While a watchdog runs on it the registry shares its ownership, so
// the task may drop its own pointer early. The registry is held by reference and must outlive the
// state.
class Registry::TaskState final : public State {
 public:
  TaskState(Registry& reg, std::string name) : reg_(reg), name_(std::move(name)) {}
  ~TaskState() override {
    if (watchdog_.joinable()) watchdog_.join();
  }

  void CondOk(bool ok) override {
    if (ok) {
      setState(kOK, "");
    } else {
      setState(kError, "");
    }
  }
  void Error(const std::string& message) override { setState(kError, message); }
  // During stack unwinding the error is recorded first, so that Update turns the exit into kExited
  // rather than kExitedOK or kExitedWarn. Any state change after the exit, a second Exit included,
  // throws ProgrammingError.
  void Exit() override {
    if (std::uncaught_exceptions() > 0) setState(kError, "");
    setState(kExited, "");
    // The watchdog has seen the exit; its thread and the registry's hold on this state
    // go now rather than at the end of the process.
    if (hasWatchdog_) reg_.ReleaseWatchdog(*this);
  }
  std::string Get() override {
    // The status lives in the registry's table under the task's name, so two states started with
    // the same name read and overwrite one row.
    core::MutexLock lk(reg_.mu_);
    auto it = reg_.tasks_.find(name_);
    return it == reg_.tasks_.end() ? std::string() : it->second.Status;
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { setState(kOK, ""); }
  void Subscribe(std::function<void(const std::string&)> cb) override {
    core::MutexLock lk(mu_);
    cb_ = std::move(cb);
  }
  void Unfinished(const std::string& message) override { setState(kUnfinished, message); }
  void Warn(const std::string& message) override { setState(kWarn, message); }

  // Called once, before the state is shared. A watchdog that cannot be started (the
  // system has no thread left) is left out: the task runs unwatched.
  core::Error StartWatchdog(std::chrono::nanoseconds timeout) {
    {
      core::MutexLock lk(mu_);
      lastTs_ = reg_.clock_.Monotonic();
    }
    hasWatchdog_ = true;
    core::Result<core::Thread> watchdog =
        core::StartThread([this, timeout] { manage(timeout); }, {core::kSmallStackBytes});
    if (!watchdog.ok()) {
      hasWatchdog_ = false;
      return watchdog.error();
    }
    watchdog_ = std::move(watchdog).value();
    return {};
  }

  // Ends the watchdog (at once unless it already ended) and joins it. Called once, by
  // whoever took the state out of the registry's watched states.
  void StopWatchdog() {
    {
      core::MutexLock lk(mu_);
      shutdown_ = true;
    }
    cv_.NotifyAll();
    if (watchdog_.joinable()) watchdog_.join();
  }

 private:
  // mu_ is held across the registry update and the callback, so callbacks arrive in the order in
  // which the changes were recorded. A callback must therefore not change this state or call
  // Subscribe on it, since both lock mu_ again; Get takes only the registry's lock.
  void setState(std::string_view state, const std::string& message) PLX_EXCLUDES(mu_) {
    core::MutexLock lk(mu_);
    if (exited_)
      throw core::ProgrammingError("checkin " + std::string(state) + " for exited " + name_);
    std::string result = reg_.Update(name_, state, message);
    // Only changes made through this method count as signs of life; the watchdog's own update in
    // manage leaves lastTs_ alone.
    if (hasWatchdog_) lastTs_ = reg_.clock_.Monotonic();
    if (state == kExited) {
      exited_ = true;
      // Wakes the watchdog so that it ends now instead of at its next deadline.
      cv_.NotifyAll();
    }
    if (cb_) cb_(result);
  }

  // The watchdog: sleeps until the task's deadline, marks a silent task "Timeout" once per
  // silence and warns about it at most once a minute. Silences and the warning interval
  // are monotonic time.
  void manage(std::chrono::nanoseconds timeout) PLX_EXCLUDES(mu_) {
    core::MutexLock lk(mu_);
    std::chrono::nanoseconds sleep = timeout;
    bool timedOut = false;
    std::optional<std::chrono::steady_clock::time_point> lastWarning;
    while (!exited_) {
      // A true result means that the task exited or a stop was requested. mu_ is free during the
      // wait, so setState can run meanwhile and move lastTs_, which is why the silence is measured
      // afresh after each wake-up.
      if (reg_.clock_.WaitFor(mu_, cv_, sleep, [this] {
            mu_.AssertHeld();
            return exited_ || shutdown_;
          })) {
        break;
      }
      auto now = reg_.clock_.Monotonic();
      auto silence = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastTs_);
      if (silence >= timeout) {
        if (!timedOut) {
          // Calls Update directly, because setState would lock mu_ again and count the time-out as
          // a sign of life.
          std::string result = reg_.Update(name_, kTimeout, "");
          if (cb_) cb_(result);
        }
        sleep = timeout;
        if (!lastWarning || now - *lastWarning >= kTimeoutWarningInterval) {
          log::Warnln("checkin timeout for", name_);
          lastWarning = now;
        }
        timedOut = true;
      } else {
        // Sleeps only for what is left: with a time-out of 10 s and a change 4 s into the sleep,
        // the silence at wake-up is 6 s and the next sleep lasts 4 s.
        sleep = timeout - silence;
        timedOut = false;
      }
    }
  }

  Registry& reg_;
  const std::string name_;
  core::Mutex mu_;
  core::CondVar cv_;
  // Set before the state is shared, read-only afterwards.
  bool hasWatchdog_ = false;
  // The monotonic time of the last state change; kept only with a watchdog.
  std::chrono::steady_clock::time_point lastTs_ PLX_GUARDED_BY(mu_);
  std::function<void(const std::string&)> cb_ PLX_GUARDED_BY(mu_);
  bool exited_ PLX_GUARDED_BY(mu_) = false;
  bool shutdown_ PLX_GUARDED_BY(mu_) = false;
  core::Thread watchdog_;
};

Registry::Registry(core::Clock& clock) : clock_(clock) {}

Registry::~Registry() {
  std::vector<std::shared_ptr<TaskState>> watched;
  {
    core::MutexLock lk(mu_);
    watched.swap(watched_);
  }
  // Stopped without holding mu_, since a watchdog may be waiting for that lock in Update and the
  // join would then never return.
  for (auto& st : watched) st->StopWatchdog();
}

void Registry::ReleaseWatchdog(const TaskState& st) {
  std::shared_ptr<TaskState> released;
  {
    core::MutexLock lk(mu_);
    auto it = std::find_if(watched_.begin(), watched_.end(),
                           [&](const auto& w) { return w.get() == &st; });
    // The destructor has already taken the state and stops its watchdog itself.
    if (it == watched_.end()) return;
    released = std::move(*it);
    watched_.erase(it);
  }
  // Done outside the lock for the same reason as in the destructor; the local pointer keeps the
  // state alive until its thread is joined.
  released->StopWatchdog();
}

// Takes what follows the last space: "7 abc123" gives "abc123". Text with no space, or with its
// only space in front, gives an empty string.
std::string ShaOf(std::string_view build) {
  size_t sp = build.rfind(' ');
  if (sp == std::string_view::npos || sp == 0) return "";
  return std::string(build.substr(sp + 1));
}

void Registry::Setup(const std::string& agent, const std::string& version, const std::string& build,
                     std::shared_ptr<api::Client> client) {
  std::string sha = ShaOf(build);
  uint32_t now = Seconds(clock_.Now());
  core::MutexLock lk(mu_);
  template_.Pid = getpid();
  template_.Version = version;
  template_.Started = now;
  template_.Sha = sha;
  template_.Ts = now;
  client_ = std::move(client);
  agent_ = agent;
}

std::string Registry::Update(const std::string& name, std::string_view state,
                             const std::string& message) {
  uint32_t now = Seconds(clock_.Now());
  core::MutexLock lk(mu_);
  std::string result(state);
  // An exit keeps the severity of the row it replaces: no row, kStarted or kOK give kExitedOK,
  // kWarn gives kExitedWarn, and others such as kError or kTimeout give kExited. The exited values
  // map to themselves, so a repeated exit keeps its result.
  if (state == kExited) {
    auto it = tasks_.find(name);
    std::string previous = it == tasks_.end() ? std::string() : it->second.Status;
    if (previous.empty() || previous == kOK || previous == kStarted || previous == kExitedOK) {
      result = kExitedOK;
    } else if (previous == kWarn || previous == kExitedWarn) {
      result = kExitedWarn;
    } else {
      result = kExited;
    }
  }
  tasks_[name] = api::AgentTaskStatus{name, result, message, now};
  return result;
}

std::shared_ptr<State> Registry::StartWithTimeout(const std::string& name,
                                                  std::chrono::nanoseconds timeout) {
  log::Debugln("checkin start for", name);
  auto st = std::make_shared<TaskState>(*this, name);
  // Recorded before the watchdog starts; in the other order kStarted could overwrite the mark of a
  // very short time-out. A time-out of zero or less starts no watchdog.
  Update(name, kStarted, "");
  if (timeout.count() > 0) {
    if (core::Error err = st->StartWatchdog(timeout)) {
      log::Warnln("checkin: no time-out watch for", name + ":", err.message());
    } else {
      core::MutexLock lk(mu_);
      watched_.push_back(st);
    }
  }
  return st;
}

std::shared_ptr<State> Registry::Start(const std::string& name) {
  return StartWithTimeout(name, std::chrono::nanoseconds(0));
}

void Registry::Send(uint64_t host) {
  api::AgentStatus status;
  std::shared_ptr<api::Client> client;
  std::string agent;
  {
    core::MutexLock lk(mu_);
    if (!client_) throw core::ProgrammingError("checkin Send before Setup");
    template_.Ts = Seconds(clock_.Now());
    // The task rows are added to this copy, so the template's own list does not grow from one Send
    // to the next. The request below then runs without mu_, and a slow network does not block
    // tasks that report a change.
    status = template_;
    for (const auto& [name, task] : tasks_) status.Tasks.push_back(task);
    client = client_;
    agent = agent_;
  }
  api::ApiResult r = client->Agents.CheckIn(host, agent, status.Pid, status.Version, status.Started,
                                            status.Sha, status.Ts, std::move(status.Tasks));
  if (!r.ok()) {
    log::Warnln("checkin failed:", r.error.message());
  } else if (r.response->status_code != 200) {
    log::Warnln("checkin failed with http status", r.response->status_code, r.response->status);
  } else {
    log::Println("checkin OK");
  }
}

// Token "abc" and host 7 give the text "abc:7"; the cast keeps the low 32 bits of its id.
uint32_t CheckinSeed(std::string_view token, uint64_t host) {
  return static_cast<uint32_t>(IDFromString(std::string(token) + ":" + std::to_string(host)));
}

core::Ts NextCheckin(core::Ts now, uint32_t seed) {
  return now.Ceil(kCheckinPeriod).RandomlyWithin(kCheckinPeriod, {seed});
}

void Registry::SendLoop(std::string_view token, uint64_t host, ticker::TickChan& ticks) {
  const uint32_t seed = CheckinSeed(token, host);
  core::Ts next(0);
  while (std::optional<ticker::Tick> tick = ticks.Recv()) {
    // next starts at 0, so the first tick sends at once; later ticks are skipped until the
    // deadline is reached. The loop ends when Recv yields no tick.
    if (next.sec != 0 && core::Ts::FromTime(*tick) < next) continue;
    Send(host);
    // Uses the time after Send and ignores its result: a failed check-in is only logged, and the
    // next try waits for the new deadline.
    next = NextCheckin(core::Ts::FromTime(clock_.Now()), seed);
    log::Debugln("\tCheckin done! Go again at", FormatUtc(next));
  }
}

std::vector<api::AgentTaskStatus> Registry::Tasks() const {
  core::MutexLock lk(mu_);
  std::vector<api::AgentTaskStatus> out;
  out.reserve(tasks_.size());
  for (const auto& [name, task] : tasks_) out.push_back(task);
  return out;
}

api::AgentStatus Registry::Template() const {
  core::MutexLock lk(mu_);
  return template_;
}

// Because the object is not deleted, ~Registry does not run for it, and states that refer to it
// remain usable while the process shuts down.
Registry& Default() {
  static Registry* reg = new Registry(core::SystemClock());  // lives until exit, with its watchdogs
  return *reg;
}

void Setup(const std::string& agent, const std::string& version, const std::string& build,
           std::shared_ptr<api::Client> client) {
  Default().Setup(agent, version, build, std::move(client));
}
std::shared_ptr<State> StartWithTimeout(const std::string& name, std::chrono::nanoseconds timeout) {
  return Default().StartWithTimeout(name, timeout);
}
std::shared_ptr<State> Start(const std::string& name) {
  return Default().Start(name);
}
std::string Update(const std::string& name, std::string_view state, const std::string& message) {
  return Default().Update(name, state, message);
}
void Send(uint64_t host) {
  Default().Send(host);
}
void SendLoop(std::string_view token, uint64_t host, ticker::TickChan& ticks) {
  Default().SendLoop(token, host, ticks);
}

}  // namespace plx::checkin
