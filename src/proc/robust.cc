/*
 * Calls a body in a loop until it returns normally, turning the gaps between failures into a rate.
 * After a failure, Run measures the gap, feeds the average, decides whether the rate has been over
 * the limit for too long, and only then reports and pauses before the next call.
 */
#include "proc/robust.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <exception>
#include <memory>

#include "log/line_writer.h"
#include "log/sinks.h"
#include "proc/ewma.h"
#include "proc/exit.h"
#include "proc/stack.h"

namespace plx::proc {

namespace {

constexpr double kDefaultRateLimit = 1;
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(1);

// The plain line logger on standard error, for runs given no logger.
void LogToStderr(std::string_view text) {
  static auto* writer =
      new log::LineWriter(std::make_unique<log::FdSink>(STDERR_FILENO), log::LineWriter::kStdFlags);
  writer->Output(text, nullptr);
}

// Local date and time with offset and zone name: 2020-09-13 12:26:40.5 +0000 UTC.
std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  // Rounding down rather than towards zero keeps the fraction non-negative for times before the
  // epoch too.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  char zone[48];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string out = date;
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    // 500000000 shrinks to "5", so half a second prints as ".5".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + " " + zone;
}

}  // namespace

void DefaultGiveUp(const std::string& message) {
  FatalExit(kExitPanic, message);
}

int Run(const std::function<void()>& body, const RunOptions* options) {
  RunOptions opts;
  if (options != nullptr) {
    opts = *options;
    if (opts.rateLimit == 0) opts.rateLimit = kDefaultRateLimit;
    if (opts.timeout.count() == 0) opts.timeout = kDefaultTimeout;
    if (!opts.logger) opts.logger = LogToStderr;
  } else {
    opts.rateLimit = kDefaultRateLimit;
    opts.timeout = kDefaultTimeout;
  }
  core::Clock& clock = opts.clock != nullptr ? *opts.clock : core::SystemClock();
  // A time-out of exactly 30 s selects SimpleEwma; others get VariableEwma, whose warm-up holds
  // the value at 0 for the first ten samples.
  std::unique_ptr<MovingAverage> average =
      NewMovingAverage(std::chrono::duration<double>(opts.timeout).count());

  int failures = 0;
  auto previous = clock.Monotonic();
  bool withinLimit = true;
  bool grace = true;
  auto stretchStart = previous;
  auto stretchStartWall = clock.Now();

  for (;;) {
    std::exception_ptr failure;
    try {
      body();
      return failures;
    } catch (...) {
      failure = std::current_exception();
    }
    failures++;
    auto now = clock.Monotonic();
    double seconds = std::chrono::duration<double>(now - previous).count();
    // Failures 0.25 s apart add a sample of 4 per second. A zero gap has no finite rate, so it
    // leaves the average and both flags as they were.
    if (seconds > 0) {
      average->Add(1 / seconds);
      if (average->Value() > opts.rateLimit) {
        // Only crossing the limit starts a new stretch. With a 1 s time-out and a stretch begun at
        // t = 10, a failure at 10.9 is still in grace and one at 11 is not.
        if (withinLimit) {
          stretchStart = now;
          stretchStartWall = clock.Now();
        }
        grace = now < stretchStart + opts.timeout;
        withinLimit = false;
      } else {
        withinLimit = true;
      }
    }
    // Taken before the pause below, so retryDelay counts towards the next gap and lowers the
    // measured rate.
    previous = now;
    if (!withinLimit && !grace) {
      std::string message =
          fmt::format("giving up after {} errors at {:.2f}/sec since {}", failures,
                      average->Value(), LocalTimeText(stretchStartWall));
      if (opts.giveUp) {
        opts.giveUp(message);
        return failures;
      }
      DefaultGiveUp(message);
    }
    if (opts.printStack) {
      opts.logger(fmt::format("[robustly] {}\n{}", FailureText(failure), CurrentStack()));
    }
    if (opts.retryDelay.count() > 0) clock.SleepFor(opts.retryDelay);
  }
}

}  // namespace plx::proc
