// Byte streams: a ByteReader yields bytes until it reports the end, a ByteWriter takes
// all bytes or fails. Implementations over a file descriptor (not owned, never closed
// here) and over memory, plus WriteFileAtomically, which writes a new file beside the
// target and renames it over the target only once it is complete, and
// RemoveAbandonedTempFiles, which clears away what a writer killed mid-write left.
//
// Errors are values whose texts name the failed call ("write: No space left on device").
// Threads: one object per thread; nothing here is shared.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace plx::core {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes (n > 0) into buf; 0 means the input has ended.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all n bytes, or returns an error after writing part of them.
  virtual Error Write(const char* data, size_t n) = 0;
};

// Reads from an open descriptor; retries interrupted reads.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Writes to an open descriptor; retries interrupted and short writes.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(const char* data, size_t n) override;

 private:
  int fd_;
};

// Reads a byte range that must stay alive while the reader is in use.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Appends to *out, which must outlive the writer.
class StringWriter final : public ByteWriter {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  Error Write(const char* data, size_t n) override;

 private:
  std::string* out_;
};

// Creates a new file in the directory of `path` (exclusively, never through a symbolic
// link, permission bits 0666 less the process's creation mask), lets `fill` write it,
// flushes it to the disk and renames it over `path`. On any failure the new file is
// removed and `path` keeps its previous contents, so a crash or a full disk never
// leaves a truncated file behind. The new file is named "<path>.tmp.<16 lower-case hex
// digits>" and holds an exclusive flock(2) lock while it is written.
Error WriteFileAtomically(const std::string& path, const std::function<Error(ByteWriter&)>& fill);

// What RemoveAbandonedTempFiles did: the paths it removed, and the first failure.
struct TempFileSweep {
  std::vector<std::string> removed;
  Error error;
};

// Removes the new files that WriteFileAtomically left beside `path` when the process died
// before the rename (a kill -9 during a save): regular files named exactly as it names
// them, in the directory of `path`. Nothing else is touched: not a file of another name,
// a directory, a symbolic link, nor a file whose writer is still at work (it holds the
// lock). A missing directory is nothing to do. The sweep goes past a file it cannot
// remove; the first such failure, or the failure to read the directory, is returned
// ("opendir DIR: …", "unlink PATH: …").
TempFileSweep RemoveAbandonedTempFiles(const std::string& path);

}  // namespace plx::core
