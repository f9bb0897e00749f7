// Addresses of this process → the executable or shared library holding them and the
// function they lie in. Function names come from the mapped file's own symbol tables
// (the full table when the file has one, so static functions are named too; otherwise the
// dynamic one) and are shown demangled. Source lines are not resolved: that needs the
// debug information, which the product binary does not carry.
//
// The memory map is read when the symbolizer is made; Refresh() reads it again (call it
// before symbolising stacks of a process that may have loaded libraries since). Symbol
// tables are read on first use per file and results are cached per address.
// Threads: one at a time. Errors: none; what cannot be read stays unnamed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace plx::prof {

struct Mapping {
  uintptr_t start = 0;
  uintptr_t limit = 0;  // one past the end
  uint64_t fileOffset = 0;
  std::string file;
  std::string buildId;  // lower-case hex; empty when the file carries none
};

struct Symbol {
  std::string name;        // demangled; empty when unknown
  std::string systemName;  // as in the symbol table
  int mapping = -1;        // index into Mappings(), -1 outside every executable mapping
};

class Symbolizer {
 public:
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  void Refresh();
  // The executable mappings (code of the program and its libraries), in address order.
  const std::vector<Mapping>& Mappings() const { return mappings_; }
  const Symbol& Lookup(uintptr_t address);

 private:
  struct Module;
  struct Table;
  const Table& TableFor(Module& m);

  std::vector<Mapping> mappings_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::unordered_map<std::string, std::unique_ptr<Table>> tables_;  // by file
  std::unordered_map<uintptr_t, Symbol> cache_;
};

}  // namespace plx::prof
