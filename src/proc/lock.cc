/*
 * Guards against a second instance with a file lock, and rewrites paths as plain text.
 * EnsureSingleInstance returns at once for a supervised start; otherwise LockProcess prepares the
 * directory, opens the file, stores the descriptor and hands it to LockFile_NoBlock, and an error
 * from there ends the process. CleanPath and ReplacePathPart do not consult the file system, so
 * symbolic links are not resolved.
 */
#include "proc/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/errno_text.h"
#include "log/log.h"
#include "proc/exit.h"

namespace plx::proc {

namespace {

// Creates `dir` and its missing parents with mode 0755; an existing directory is fine.
core::Error MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Error("mkdir " + dir + ": " + core::ErrnoText(ENOTDIR));
  }
  // Parents come first: for "/a/b/c" the recursion makes "/a", then "/a/b". A slash at index 0
  // stops it, since the root needs no creating.
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    core::Error err = MakeDirs(dir.substr(0, slash));
    if (err) return err;
  }
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return core::Error("mkdir " + dir + ": " + core::ErrnoText(errno));
  }
  return {};
}

// The lock files opened by this process; never closed, so their locks last as long as
// the process does.
std::mutex& HeldMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<int>& HeldFiles() {
  static auto* files = new std::vector<int>;
  return *files;
}

}  // namespace

core::Error LockProcess(const std::string& dir, const std::string& name) {
  if (core::Error err = MakeDirs(dir)) {
    log::Fatalf("error creating locking directory ({}): {}", dir, err.message());
  }
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return core::Error("open " + path + ": " + core::ErrnoText(errno));
  {
    std::lock_guard lk(HeldMutex());
    HeldFiles().push_back(fd);
  }
  return LockFile_NoBlock(fd);
}

core::Error LockFile_NoBlock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return core::Error(core::ErrnoText(errno));
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return core::Error(core::ErrnoText(errno));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return core::Error(core::ErrnoText(errno));
  return {};
}

bool IsSupervisorChild() {
  const char* v = std::getenv(kSupervisorEnv);
  bool supervised = v != nullptr && v[0] != '\0';
  static std::once_flag logged;
  std::call_once(logged, [supervised] { log::Debugf("IsSupervisorChild {}", supervised); });
  return supervised;
}

void EnsureSingleInstance(const std::string& dir, const std::string& name) {
  if (IsSupervisorChild()) return;
  // An error converts to true, so this branch covers a failed open as well as a lock held
  // elsewhere.
  if (LockProcess(dir, name)) {
    std::string line = std::string(kAnotherInstance) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ExitProcess(kExitLocked);
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  // Views into path, used as a stack. For "/a/../../b", "a" is pushed, the first ".." pops it, the
  // second is dropped at the root, and "b" remains, giving "/b".
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  // Reached with nothing left when a relative path cancels out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement) {
  if (part.empty()) return std::string(path);
  size_t at = path.find(part);
  if (at == std::string_view::npos) return std::string(path);
  std::string joined;
  // Empty pieces add no slash. With path "/etc/x/y", part "/etc" and replacement "/opt", the join
  // gives "/opt//x/y", which CleanPath reduces to "/opt/x/y".
  for (std::string_view piece : {path.substr(0, at), replacement, path.substr(at + part.size())}) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

}  // namespace plx::proc
