// Timed connections of the transport: the process-wide read/write time-out, connection
// numbers and the open-connection count, and the lines that tell a connection's life:
// DEBUG "<head> dial; N open" and "<head> close; N open", INFO "<head> read|write
// timeout, closing; N open" (once per connection), with the head
// "{conn:N (YYYYMMDDhhmmss[.ff]) addr:host:port tout:30s}"; and DEBUG
// "Dial(true|false, tcp, host:port, 30s, 0s) failed: ..." for a name that does not resolve
// or a connect that fails.
//
// With the time-out off (the default) connections are not counted and nothing is logged
// on success. Threads: everything is safe from any thread; the counters are atomic and
// the per-connection records sit under one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace plx::http {

// 0 (or less): off. Read at every new connection.
void SetConnRWTimeout(std::chrono::nanoseconds timeout);
std::chrono::nanoseconds ConnRWTimeout();

// Connections made while the time-out was on and not closed yet.
uint32_t OpenConnections();

namespace detail {

// A new connection to `addr` is up on `fd` (time-out on): numbers it, logs the dial line
// and sets its linger time to the time-out's whole seconds (at least 1).
// `owner` is the library handle whose cache keeps the connection.
void ConnDialed(int fd, const std::string& addr, std::chrono::nanoseconds rw_timeout,
                const void* owner);
// Whether `fd` is a counted connection.
bool ConnTracked(int fd);
// The counted, not yet timed-out connection of `owner` (-1: none) and its time-out.
int ConnOf(const void* owner, std::chrono::nanoseconds& rw_timeout);
// The transfer on `fd` moved no byte for the time-out; `op` is "read" or "write".
void ConnTimedOut(int fd, std::string_view op);
// `fd` is about to be closed.
void ConnClosed(int fd);
// A dial to `addr` (the name's resolution or the connect) failed with `error`.
// `with_context`: the dial was made for a request, with its context (direct, or to an HTTP
// proxy); the SOCKS5 dialer reaches its proxy through the plain dial, without one.
void DialFailed(bool with_context, const std::string& addr, std::chrono::nanoseconds dial_timeout,
                std::chrono::nanoseconds rw_timeout, const std::string& error);

}  // namespace detail
}  // namespace plx::http
