/*
 * Logs the start and end of a request's cancellation and watches over the time between. The
 * constructor starts a thread in Watch, which sleeps on cv_ until Finish sets finished_ or the
 * time runs out; both sides share that flag under mu_. The dump switch is a process-wide atomic,
 * apart from any one audit.
 */
#include "http/cancel_audit.h"

#include <curl/curl.h>

#include <atomic>
#include <utility>

#include "core/textfmt.h"
#include "core/thread_start.h"
#include "log/log.h"
#include "proc/stack.h"

namespace plx::http {

namespace {

std::atomic<bool> gStackDump{false};

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes; 0x2f gives "2f".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

}  // namespace

void SetStackDumpOnCancel(bool on) {
  gStackDump.store(on);
}

bool StackDumpOnCancel() {
  return gStackDump.load();
}

void DumpStacks() {
  std::string dump;
  if (core::Error err = proc::AllThreadStacks(dump))
    log::Warnf("Error writing stackTrace: {}", err.message());
  log::Printf("{}", HexLower(dump));
}

CancelAudit::CancelAudit(std::string uri, core::Clock& clock, std::chrono::nanoseconds watchdog)
    : uri_(std::move(uri)), clock_(clock), started_(clock.Monotonic()) {
  log::Warnf("Cancelling request with uri {}", core::Quote(uri_));
  // With no thread to be had the cancellation goes on unwatched.
  core::Result<core::Thread> thread = core::StartThread([this, watchdog] { Watch(watchdog); });
  if (thread.ok()) watchdog_ = std::move(thread).value();
}

CancelAudit::~CancelAudit() {
  Finish();
}

void CancelAudit::Watch(std::chrono::nanoseconds watchdog) {
  // The result is carried out of the locked block so that a long dump does not hold mu_ and block
  // WatchdogFired.
  bool finished;
  {
    core::MutexLock lock(mu_);
    finished = clock_.WaitFor(mu_, cv_, watchdog, [this]() PLX_REQUIRES(mu_) { return finished_; });
    fired_ = !finished;
  }
  // The switch is read when the watchdog fires, so turning it on during a stuck
  // cancellation still yields the dump.
  if (!finished && StackDumpOnCancel()) DumpStacks();
}

bool CancelAudit::WatchdogFired() {
  core::MutexLock lock(mu_);
  return fired_;
}

void CancelAudit::Finish() {
  {
    core::MutexLock lock(mu_);
    if (finished_) return;
    finished_ = true;
    cv_.NotifyAll();
  }
  // The join comes after mu_ is released, because Watch must take mu_ again to wake and return.
  if (watchdog_.joinable()) watchdog_.join();
  log::Warnf("Request with uri {} successfully cancelled after {}", core::Quote(uri_),
             core::FormatDuration(clock_.Monotonic() - started_));
}

// A URL that curl cannot parse also yields "/"; a URL without a query gets no "?".
std::string RequestUri(std::string_view url) {
  std::string out;
  CURLU* u = curl_url();
  std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* path = nullptr;
    char* query = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) out = path;
    if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK) out += std::string("?") + query;
    curl_free(path);
    curl_free(query);
  }
  curl_url_cleanup(u);
  return out.empty() ? "/" : out;
}

}  // namespace plx::http
