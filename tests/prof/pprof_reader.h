// Reads an encoded profile back with an independent reader of the format (the profile tool
// of Debian's golang-go package, `go tool pprof -raw`), for tests. Go missing is reported
// so that the test can skip with a clear message.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace plx::test_support {

struct ReadSample {
  std::vector<int64_t> values;
  std::vector<std::string> functions;  // innermost first; "" for an unnamed location
};

struct ReadProfile {
  bool ok = false;
  std::string error;        // the reader's complaint, or why it could not run
  std::string sampleTypes;  // the reader's header line, e.g. "contentions/count delay/nanoseconds"
  std::vector<ReadSample> samples;
  std::string text;  // the reader's whole output, for failure messages
  // Sum of values[index] over samples whose stack names a function containing `name`.
  int64_t Total(const std::string& name, size_t index = 0) const {
    int64_t sum = 0;
    for (const ReadSample& s : samples) {
      for (const std::string& f : s.functions) {
        if (f.find(name) != std::string::npos) {
          sum += s.values.at(index);
          break;
        }
      }
    }
    return sum;
  }
};

// One line of the reader's location list: "  7: 0x4a5b6c M=1 name file:line s=0", or
// without name and place when the address has no symbol. Plain string work: demangled
// names run to hundreds of characters, too long for a backtracking pattern matcher's
// recursion on a small test stack.
inline bool ParseLocationLine(const std::string& line, int& id, std::string& name) {
  size_t i = line.find_first_not_of(' ');
  const size_t colon = line.find(": 0x", i);
  if (i == std::string::npos || colon == std::string::npos || colon == i) return false;
  for (size_t k = i; k < colon; ++k) {
    if (line[k] < '0' || line[k] > '9') return false;
  }
  id = std::stoi(line.substr(i, colon - i));
  i = line.find(' ', colon + 2);  // past the address
  if (i != std::string::npos && line.compare(i, 3, " M=") == 0) i = line.find(' ', i + 1);
  name.clear();
  if (i == std::string::npos || line.find_first_not_of(' ', i) == std::string::npos) return true;
  // "name file:line s=N", the name possibly with spaces of its own.
  const size_t start = i + 1;
  const size_t s = line.rfind(" s=");
  if (s == std::string::npos || s < start) return false;
  const size_t place = line.rfind(' ', s - 1);
  if (place == std::string::npos || place < start) return false;
  name = line.substr(start, place - start);
  return true;
}

inline std::string GoTool() {
  for (const char* p : {"/usr/bin/go", "/usr/lib/go/bin/go", "/usr/local/go/bin/go"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

inline std::string RunCapture(const std::string& command, int& status) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  status = ::pclose(f);
  return out;
}

// The error of a read when the reader is not installed.
inline constexpr char kGoMissing[] = "go is not installed";

// Skips the test when the reader is not installed; fails it when the reader refused.
#define PLX_ASSERT_READ_BACK(r)                                 \
  do {                                                          \
    if ((r).error == ::plx::test_support::kGoMissing)           \
      GTEST_SKIP() << "go is not installed (Debian golang-go)"; \
    ASSERT_TRUE((r).ok) << (r).error;                           \
  } while (false)

// Writes `encoded` to a file and reads it back.
inline ReadProfile ReadWithPprof(const std::string& encoded) {
  ReadProfile r;
  const std::string go = GoTool();
  if (go.empty()) {
    r.error = kGoMissing;
    return r;
  }
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("plx_pprof_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "profile.pb.gz";
  std::ofstream(file, std::ios::binary) << encoded;
  // The tool keeps a cache under HOME; keep it in the test's own folder.
  const std::string cmd = "HOME=" + dir.string() + " GOCACHE=" + (dir / "cache").string() + " " +
                          go + " tool pprof -raw " + file.string() + " 2>&1";
  int status = 0;
  const std::string text = RunCapture(cmd, status);
  fs::remove_all(dir);
  if (status != 0) {
    r.error = text;
    return r;
  }
  r.text = text;
  std::istringstream in(text);
  std::string line;
  enum { kHead, kSamples, kLocations, kOther } part = kHead;
  std::vector<std::pair<std::vector<int64_t>, std::vector<int>>> raw;
  std::map<int, std::string> names;
  bool typesNext = false;
  while (std::getline(in, line)) {
    if (line == "Samples:") {
      part = kSamples;
      typesNext = true;
      continue;
    }
    if (line == "Locations") {
      part = kLocations;
      continue;
    }
    if (line == "Mappings") {
      part = kOther;
      continue;
    }
    if (part == kSamples) {
      if (typesNext) {
        r.sampleTypes = line;
        typesNext = false;
        continue;
      }
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream values(line.substr(0, colon));
      std::vector<int64_t> vs;
      int64_t v;
      while (values >> v) vs.push_back(v);
      if (vs.empty()) continue;  // a label line
      std::istringstream locs(line.substr(colon + 1));
      std::vector<int> ids;
      int id;
      while (locs >> id) ids.push_back(id);
      raw.emplace_back(vs, ids);
    } else if (part == kLocations) {
      int id = 0;
      std::string name;
      if (ParseLocationLine(line, id, name)) names[id] = name;
    }
  }
  for (auto& [vs, ids] : raw) {
    ReadSample s;
    s.values = vs;
    for (int id : ids) s.functions.push_back(names[id]);
    r.samples.push_back(std::move(s));
  }
  r.ok = true;
  return r;
}

}  // namespace plx::test_support
