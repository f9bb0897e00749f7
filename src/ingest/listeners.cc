/*
 * Opens the configured listeners in a fixed order and creates the folder for a Unix socket.
 * OpenListeners collects them in one Listeners value and, on a fatal error after the first step,
 * closes through it what is already open. A Unix listener that fails to open is not fatal by
 * itself, unlike a UDP one.
 */
#include "ingest/listeners.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/errno_text.h"

namespace plx::ingest {

void Listeners::CloseAll() const {
  // The list holds copies of the handles, so the servers stay alive throughout the loop.
  for (const auto& server : {unixBinary, binary, text}) {
    if (server) (void)server->Close();
  }
}

core::Result<Listeners> OpenListeners(const ListenerUris& uris) {
  Listeners l;
  if (!uris.text.empty()) {
    auto server = ingest::NewServer("udp", uris.text);
    if (!server.ok()) return server.error();
    l.text = std::move(server.value());
    l.text->SetReadBufferSize(kReadBufferBytes);
  }
  if (!uris.binary.empty()) {
    auto server = ingest::NewServer("udp", uris.binary);
    if (!server.ok()) {
      l.CloseAll();
      return server.error();
    }
    l.binary = std::move(server.value());
    l.binary->SetReadBufferSize(kReadBufferBytes);
  }
  if (!uris.unixBinary.empty()) {
    const std::string& uri = uris.unixBinary;
    // A malformed address is fatal even with UDP listeners open, whereas a failure to open a
    // well-formed one is not.
    if (!uri.starts_with('/') || !uri.ends_with(".gob")) {
      l.CloseAll();
      return core::Error(std::string(kBadUnixUri) + " " + uri);
    }
    auto server = ingest::NewServer("unix", uri);
    if (server.ok()) {
      l.unixBinary = std::move(server.value());
      l.unixBinary->SetReadBufferSize(kReadBufferBytes);
    } else if (!(server.error() == ingest::ErrSocketTypeUnsupported)) {
      l.unixLeftOut = server.error();
    }
  }
  // Also reached when the Unix address was the only one set and its listener did not open.
  if (!l.Any()) return core::Error(kNoListeners);
  return l;
}

core::Error MakeSocketFolder(const std::string& path) {
  const std::filesystem::path folder(path);
  std::error_code ec;
  // Parents are created separately because kSocketFolderMode applies to the last folder alone.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return core::ErrnoError("mkdir " + folder.parent_path().string(), ec.value());
  // mkdir(2) applies the umask, which can only narrow the mode further.
  if (::mkdir(folder.c_str(), kSocketFolderMode) != 0 && errno != EEXIST) {
    return core::ErrnoError("mkdir " + path, errno);
  }
  return {};
}

}  // namespace plx::ingest
