// The process lock (one instance per agent name and host id), detection of a supervised
// start, and the path helper that places files under configured directories.
//
// The lock is an exclusive whole-file advisory lock (flock) on a file in the lock
// directory. The open file is kept in a process-wide slot and never closed, so the lock
// lasts exactly as long as the process; it is opened close-on-exec, so programs the agent
// starts do not inherit it. The file is never written or removed.
//
// Threads: safe from any thread; meant for start-up.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace plx::proc {

// The environment variable a supervisor sets in the agents it starts.
inline constexpr char kSupervisorEnv[] = "__PLX_SUPERVISOR";
// Printed on standard error when the lock is held elsewhere.
inline constexpr char kAnotherInstance[] = "another instance appears to be running";

// Creates `dir` and its missing parents (mode 0755; a failure is a fatal log line
// "error creating locking directory (dir): error", status 1), opens or creates
// dir/name (mode 0400, read-only), keeps it open for the life of the process, and takes
// the lock. An empty error means this process holds the lock now.
core::Error LockProcess(const std::string& dir, const std::string& name);

// Takes the exclusive lock on `fd` without waiting (a descriptor in non-blocking mode is
// switched to blocking mode first). Returns the system's error, for example the
// would-block error when another process holds the lock.
core::Error LockFile_NoBlock(int fd);

// True when kSupervisorEnv is set to a non-empty value. The first call logs
// "IsSupervisorChild true|false" at debug level.
bool IsSupervisorChild();

// The start-up's use of the lock: unless IsSupervisorChild, takes the lock with
// LockProcess; on any error prints kAnotherInstance on standard error and ends the process
// with kExitLocked.
void EnsureSingleInstance(const std::string& dir, const std::string& name);

// Replaces the first occurrence of `part` in `path` by `replacement` and normalises the
// result lexically, joining the pieces with single slashes ("a//b/./c/../d" → "a/b/d",
// no trailing slash). A path without `part`, or an empty `part`, is returned unchanged.
std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement);

// Lexical normalisation of a slash-separated path: repeated slashes collapse, "."
// elements go, ".." removes the element before it (at the root it stays at the root),
// no trailing slash. An empty path gives ".".
std::string CleanPath(std::string_view path);

}  // namespace plx::proc
