// RunCommand: runs a program for the packaging tests and captures what it writes.
//
// The arguments are passed through the shell single-quoted, so none is interpreted;
// standard output and standard error are captured together. Threads: the caller's.
#pragma once

#include <string>
#include <vector>

namespace plx::packaging_test {

struct CommandResult {
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string output;
};

CommandResult RunCommand(const std::vector<std::string>& argv);

// Whether `program` is found on PATH.
bool HaveProgram(const std::string& program);

// A fresh directory under the system's temporary directory; the caller removes it.
std::string MakeTempDir(const std::string& stem);

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace plx::packaging_test
