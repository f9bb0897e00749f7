// The agent's three listeners: text lines over UDP, binary messages over UDP and binary
// messages over a Unix stream socket. OpenListeners opens those whose address is set and
// returns the fatal start-up texts as errors; the entry routine logs them fatally. It logs
// nothing itself, so the entry routine can bind the sockets early (input that arrives
// before the read tasks run waits in the socket buffers) and report at its own step.
//
// Ownership: the servers are shared handles so that a closing task may hold one while the
// pipeline goes on. Threads: open on the start-up task; CloseAll from any task.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "ingest/server.h"

namespace plx::ingest {

// Kernel receive buffer each listener asks for (the system caps it at net.core.rmem_max).
// The text listener asks too: the system's default (208 KiB on Debian) holds only a few
// milliseconds of text input at high rates, and whenever the listener waits longer for
// its core the kernel drops datagrams.
inline constexpr int kReadBufferBytes = 33554432;
inline constexpr char kNoListeners[] = "no listening URIs";
inline constexpr char kBadUnixUri[] = "binary UDS uri must start with / and end in .gob:";
// The run directory's folder for the agent's sockets: the owner may change it, the group
// may reach the Unix listener's socket in it (whose own mode admits the group), others
// nothing.
inline constexpr mode_t kSocketFolderMode = 0750;

struct ListenerUris {
  std::string text;        // aggr-uri, "host:port" or empty
  std::string binary;      // aggr-bin-uri, "host:port" or empty
  std::string unixBinary;  // aggr-unix-bin-uri after {RUNDIR} substitution, or empty
};

struct Listeners {
  std::shared_ptr<ingest::Server> text;
  std::shared_ptr<ingest::Server> binary;
  std::shared_ptr<ingest::Server> unixBinary;
  // Why the Unix listener was left out, when it failed otherwise than by being unsupported:
  // a warning at start-up.
  core::Error unixLeftOut;

  bool Any() const { return text || binary || unixBinary; }
  // Closes every open listener (Unix, binary UDP, text); errors are ignored.
  void CloseAll() const;
};

// Opens the listeners whose address is set. Errors (each fatal at start-up): the text or
// binary UDP listener's own error; kBadUnixUri followed by a blank and the URI when the
// Unix address does not begin with "/" and end in ".gob"; kNoListeners when none opened.
// A Unix listener the platform does not support is left out silently; one that fails
// otherwise is left out with its error in unixLeftOut.
core::Result<Listeners> OpenListeners(const ListenerUris& uris);

// Creates `path` (the run directory's socket folder) with kSocketFolderMode, and any
// missing parents as mkdir -p would; an existing folder is left as it is. Before the
// listeners open, so that a Unix socket in it opens on the first start in a fresh run
// directory as on every later one. The error names the folder.
core::Error MakeSocketFolder(const std::string& path);

}  // namespace plx::ingest
