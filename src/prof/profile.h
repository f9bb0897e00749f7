// The profiling task: `Profile` checks the option value (type/interval), sets up the type's
// recorder, then for ever sleeps one interval on the clock, collects the profile, encodes it
// and sends it with the API client's SendProfile. It returns only on an error: a bad option
// ("prof: option '%s' isn't type/duration", "prof: bad duration in option '%s': %v", also
// for an interval under kMinInterval, "prof: bad profile type in option '%s'"), a type that
// cannot start, or (tests only) the stop token. Send failures are logged at WARN and the
// next interval starts right away; nothing is retried. The recorder's set-up is undone before it
// returns.
//
// Threads: one call at a time per process (the profiling settings are process-wide); it
// shares only the API client, which is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/client.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/logger.h"
#include "prof/raw_profile.h"

namespace plx::prof {

using RecorderFactory = std::unique_ptr<Recorder> (*)();

struct ProfileType {
  std::string_view name;
  RecorderFactory make;  // null: known type without a recorder in this build
};

// Every type the option accepts, with its recorder.
std::span<const ProfileType> ProfileTypes();

// The shortest interval the option takes.
inline constexpr std::chrono::seconds kMinInterval{1};

struct ProfileOption {
  std::string type;
  std::chrono::nanoseconds interval{0};
};

// The option value checked as `Profile` checks it, with the same error texts.
core::Result<ProfileOption> ParseProfileOption(std::string_view value);

struct ProfileSettings {
  core::Clock* clock = nullptr;           // null: the process clock
  core::Logger* logger = nullptr;         // null: the process-wide logger
  std::optional<core::CancelToken> stop;  // tests end the loop with it
};

core::Error Profile(api::Client& client, uint64_t host, std::string_view agent,
                    std::string_view option, const ProfileSettings& settings = {});

}  // namespace plx::prof
