/*
 * Joins an argument list into one quoted shell line, runs it through popen and reads the output to
 * its end before pclose yields the exit status; HaveProgram reuses that path.
 */
#include "packaging/run_command.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace plx::packaging_test {
namespace {

std::string ShellQuote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      // A single-quoted string can't hold a quote, so it is closed, an escaped quote added, and a
      // new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += ShellQuote(a) + " ";
  line += "2>&1";
  CommandResult result;
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return result;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) result.output.append(buf.data(), n);
  const int status = pclose(p);
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

bool HaveProgram(const std::string& program) {
  // The name arrives as the inner shell's $0, not as script text, so special characters in it stay
  // data.
  return RunCommand({"sh", "-c", "command -v \"$0\" >/dev/null", program}).status == 0;
}

std::string MakeTempDir(const std::string& stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + ".XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace plx::packaging_test
