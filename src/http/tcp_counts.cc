#include "http/tcp_counts.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace plx::http {

bool TcpByteCounts(int fd, uint64_t& sent, uint64_t& received) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // Older kernels fill less of the structure; the counts sit near its end.
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received))
    return false;
  received = info.tcpi_bytes_received;
  sent = std::max<uint64_t>(info.tcpi_bytes_sent, info.tcpi_bytes_acked);
  return true;
}

}  // namespace plx::http
