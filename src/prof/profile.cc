/*
 * Runs one profile type as an endless loop: the option text picks a recorder from a fixed table
 * and an interval, then each round sleeps, collects, encodes and sends. The recorder starts once
 * before the loop and stays on between rounds, so whether a profile covers one interval or
 * everything since the start depends on its Collect. A failed collection, encoding or send is
 * logged and costs that round alone. The one way out of the loop is the stop token, after which
 * the recorder is stopped.
 */
#include "prof/profile.h"

#include <fmt/format.h>

#include "config/parse_values.h"
#include "core/textfmt.h"
#include "log/logger.h"
#include "prof/cpu_recorder.h"
#include "prof/encode.h"
#include "prof/event_recorders.h"
#include "prof/heap_recorder.h"
#include "prof/symbolizer.h"
#include "prof/thread_recorders.h"

namespace plx::prof {

namespace {

// Both the option check and the recorder lookup read this table, so a new entry is accepted and
// runnable at once. MakeHeapRecorder has defaulted parameters, which a plain RecorderFactory
// pointer cannot fill in, hence the captureless lambda around it.
constexpr ProfileType kTypes[] = {
    {"cpu", [] { return MakeCpuRecorder(); }},
    {"heap", [] { return MakeHeapRecorder(); }},
    {"block", &NewBlockRecorder},
    {"mutex", &NewMutexRecorder},
    {"thread", &NewThreadRecorder},
    {"threadcreate", &NewThreadCreateRecorder},
};

// Sleeps `d` on the clock; true when the stop token ended the wait.
bool Sleep(core::Clock& clock, std::chrono::nanoseconds d, const ProfileSettings& s) {
  core::Mutex mu;
  core::CondVar cv;
  core::MutexLock lock(mu);
  // Without a stop token the condition stays false, so the wait can end only by running out the
  // interval.
  return clock.WaitFor(mu, cv, d, [&] { return s.stop && s.stop->Cancelled(); });
}

}  // namespace

std::span<const ProfileType> ProfileTypes() {
  return kTypes;
}

core::Result<ProfileOption> ParseProfileOption(std::string_view value) {
  const size_t slash = value.find('/');
  // Exactly one slash may appear: "heap/10s" splits at index 4, while "heap" and "heap/10s/x" are
  // refused. "heap/" gets through here with an empty duration text, which is left to
  // ParseDuration.
  if (slash == std::string_view::npos || value.find('/', slash + 1) != std::string_view::npos)
    return core::Error(fmt::format("prof: option '{}' isn't type/duration", value));
  ProfileOption o;
  o.type = std::string(value.substr(0, slash));
  const std::string_view durationText = value.substr(slash + 1);
  const config::Parsed<std::chrono::nanoseconds> d = config::ParseDuration(durationText);
  if (!d.ok())
    return core::Error(fmt::format("prof: bad duration in option '{}': invalid duration {}", value,
                                   core::Quote(durationText)));
  // A zero or negative interval would send profiles back to back without pause.
  if (d.value <= std::chrono::nanoseconds::zero())
    return core::Error(
        fmt::format("prof: bad duration in option '{}': duration must be positive", value));
  // Each interval ends in a collection, an encoding and a post to the API: shorter ones
  // spend the agent's core on profiling and flood the API with profiles.
  if (d.value < kMinInterval)
    return core::Error(fmt::format("prof: bad duration in option '{}': interval is under {}", value,
                                   core::FormatDuration(kMinInterval)));
  o.interval = d.value;
  // The type is checked last, so a value with both a bad type and a bad duration reports the
  // duration.
  bool known = false;
  for (const ProfileType& t : kTypes) known = known || t.name == o.type;
  if (!known) return core::Error(fmt::format("prof: bad profile type in option '{}'", value));
  return o;
}

core::Error Profile(api::Client& client, uint64_t host, std::string_view agent,
                    std::string_view option, const ProfileSettings& settings) {
  core::Result<ProfileOption> parsed = ParseProfileOption(option);
  if (!parsed.ok()) return parsed.error();
  const ProfileOption& o = parsed.value();
  log::Logger processLogger;
  core::Logger& logger = settings.logger != nullptr ? *settings.logger : processLogger;
  core::Clock& clock = settings.clock != nullptr ? *settings.clock : core::SystemClock();

  // Parsing has already matched the name against the same table, so a null here means an entry
  // without a factory, not an unknown type.
  RecorderFactory make = nullptr;
  for (const ProfileType& t : kTypes)
    if (t.name == o.type) make = t.make;
  if (make == nullptr)
    return core::Error(fmt::format("prof: profile type '{}' is not built into this agent", o.type));
  std::unique_ptr<Recorder> recorder = make();
  const bool cpu = o.type == "cpu";
  if (core::Error err = recorder->Start()) {
    if (cpu) return core::Error("prof: error starting CPU profile: " + err.message());
    return core::Error(fmt::format("prof: error starting {} profile: {}", o.type, err.message()));
  }

  logger.Printf("will send {} profile every {}", o.type, core::FormatDuration(o.interval));
  Symbolizer symbols;
  core::Error result;
  for (;;) {
    // Sleeping comes first, so the first profile goes out one full interval after Start, and a
    // `continue` below waits a whole interval before trying again.
    if (Sleep(clock, o.interval, settings)) {
      result = core::Error("prof: stopped");
      break;
    }
    core::Result<RawProfile> raw = recorder->Collect();
    if (!raw.ok()) {
      logger.Warnf("error writing {} profile: {}", o.type, raw.error().message());
      continue;
    }
    symbols.Refresh();  // libraries may have been loaded since the last interval
    core::Result<std::string> encoded = EncodeProfile(raw.value(), symbols);
    if (!encoded.ok()) {
      logger.Warnf("error writing {} profile: {}", o.type, encoded.error().message());
      continue;
    }
    api::ApiResult sent = client.Agents.SendProfile(host, agent, o.type, encoded.value());
    if (!sent.ok()) {
      logger.Warnf("error sending {} profile: {}", o.type, sent.error.message());
    } else {
      logger.Println("sent", o.type, "profile");
    }
  }
  recorder->Stop();
  return result;
}

}  // namespace plx::prof
