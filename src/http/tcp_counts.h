// The kernel's byte counts of one TCP connection (Linux TCP_INFO), kept apart because the
// kernel's structure and the C library's share a name.
#pragma once

#include <cstdint>

namespace plx::http {

// Bytes sent (the larger of sent and acknowledged) and received so far; false when the
// socket cannot tell.
bool TcpByteCounts(int fd, uint64_t& sent, uint64_t& received);

}  // namespace plx::http
