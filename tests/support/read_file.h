// The whole content of a file as bytes, for tests that check what a program wrote. A file
// that is missing or unreadable reads as empty, which the test's own expectation reports.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace plx::test_support {

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace plx::test_support
