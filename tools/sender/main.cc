// plx-send: sends text lines or binary observation messages to a listener over UDP or a
// Unix stream socket, from its arguments or standard input. A helper for trying the agent
// out and for feeding it test data; it talks only to the target it is given.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts.h"
#include "ingest/bin_proto.h"
#include "ingest/client.h"
#include "ingest/udp_server.h"

namespace {

using plx::core::Error;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Items read from standard input are sent in chunks of this many.
constexpr size_t kChunkItems = 1000;

constexpr const char* kUsage = R"(Usage: plx-send (--text | --bin) TARGET [ITEM ...]

Sends observations to a plx-aggregator listener.

  TARGET      HOST:PORT for UDP (e.g. 127.0.0.1:8032), or unix:PATH for the Unix
              stream socket (binary messages only)
  --text      each ITEM is one line of the text protocol:
                [host] name value[s|ms|us] [c|d|g|t] [[@]rate]
              lines are packed into datagrams of at most 4064 bytes
  --bin       each ITEM is one observation: host,name,value,type[,ts]
                type c, d or g; ts in seconds since the Unix epoch (default: now)
              observations sharing host and ts are packed into messages of at most
              7735 bytes
  -h, --help  show this text

Without ITEMs, items are read from standard input, one per line; empty lines are
skipped.

Examples:
  plx-send --text 127.0.0.1:8032 'host.metric 3 c'
  plx-send --bin 127.0.0.1:8034 42,disk.free,1.5e9,g
  printf '42,a,1,c\n42,b,2,c\n' | plx-send --bin unix:/run/plx-aggregator/ipc.gob
)";

int Usage(const std::string& problem) {
  std::cerr << "plx-send: " << problem << "\n\n" << kUsage;
  return kExitUsage;
}

int Failed(const Error& err) {
  std::cerr << "plx-send: " << err.message() << "\n";
  return kExitFailed;
}

// Sends one chunk of items in the chosen protocol.
Error SendItems(plx::ingest::Sender& sender, bool binary, const std::vector<std::string>& items) {
  // Reached with no items when standard input was empty or its line count is a multiple of
  // kChunkItems; that counts as success.
  if (items.empty()) return {};
  // All messages of the chunk are built before the first is sent, so an item that fails to parse
  // or pack stops the whole chunk. Chunks sent by earlier calls are not taken back.
  std::vector<std::vector<uint8_t>> messages;
  if (binary) {
    std::vector<plx::metric::Observation> obs;
    // Read once per chunk, so that items without a ts share one time and can be packed together; a
    // clock read per item would split them.
    const plx::core::Ts now = plx::core::Ts::Now();
    for (const std::string& item : items) {
      auto o = plx::ingest::ParseObservationItem(item, now);
      if (!o.ok()) return o.error();
      obs.push_back(std::move(o).value());
    }
    auto encoded = plx::ingest::EncodeBinaryMessages(obs);
    if (!encoded.ok()) return encoded.error();
    messages = std::move(encoded).value();
  } else {
    auto packed = plx::ingest::PackTextLines(items, plx::ingest::kTextDatagramBuffer);
    if (!packed.ok()) return packed.error();
    // Text datagrams are copied into byte vectors so that both protocols share the send loop
    // below.
    for (const std::string& d : packed.value()) messages.emplace_back(d.begin(), d.end());
  }
  // Stops at the first failed send; messages before it have already gone out.
  for (const auto& m : messages) {
    if (Error err = sender.Send(m)) return err;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  int mode = 0;  // 't' text, 'b' binary
  size_t i = 0;
  // Options end at the first argument without a leading "-", which is the target, so later items
  // may start with "-" freely. A "--" is stepped over and ends the options too, which lets the
  // target itself start with "-".
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (args[i] == "--") {
      ++i;
      break;
    }
    if (args[i] != "--text" && args[i] != "--bin") {
      return Usage("unknown option " + std::string(args[i]));
    }
    const int m = args[i] == "--text" ? 't' : 'b';
    // Repeating the same flag is accepted; only a mix of the two is refused.
    if (mode != 0 && mode != m) return Usage("give one of --text and --bin");
    mode = m;
  }
  if (mode == 0) return Usage("give --text or --bin");
  if (i == args.size()) return Usage("missing TARGET");
  // Leaves i at the first ITEM, which the check for items below relies on.
  const std::string_view target = args[i++];
  const bool binary = mode == 'b';

  if (!binary && target.starts_with(plx::ingest::kUnixTargetPrefix)) {
    return Usage("the Unix socket takes binary messages only (use --bin)");
  }
  auto sender = plx::ingest::Sender::Dial(target);
  if (!sender.ok()) return Failed(sender.error());

  // Items given as arguments go out as one chunk, however many there are, and standard input is
  // then not read.
  if (i < args.size()) {
    std::vector<std::string> items(args.begin() + static_cast<long>(i), args.end());
    if (Error err = SendItems(*sender.value(), binary, items)) return Failed(err);
    return kExitOk;
  }
  std::vector<std::string> chunk;
  std::string line;
  while (std::getline(std::cin, line)) {
    // Drops the carriage return of CRLF input, so a line holding nothing else counts as empty and
    // is skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // The moved-from string can be reused because getline clears it before filling it.
    chunk.push_back(std::move(line));
    // Sending as the input arrives bounds memory: 2500 lines go out as 1000, 1000 and, after the
    // loop, 500.
    if (chunk.size() == kChunkItems) {
      if (Error err = SendItems(*sender.value(), binary, chunk)) return Failed(err);
      chunk.clear();
    }
  }
  if (Error err = SendItems(*sender.value(), binary, chunk)) return Failed(err);
  return kExitOk;
}
