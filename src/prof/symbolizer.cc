/*
 * Maps code addresses of the running process to an executable mapping and a function name. Refresh
 * takes two snapshots: the loaded objects from dl_iterate_phdr, with their load bias and code
 * ranges, and the file-backed executable lines of /proc/self/maps. Lookup searches both, subtracts
 * the bias to get the address the ELF file uses, and looks that up in a sorted function table
 * which TableFor loads once per path. Refresh drops the cached results but keeps the tables.
 */
#include "prof/symbolizer.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace plx::prof {

namespace {

// The demangler allocates its result with malloc, so it is copied and freed here. A name that is
// not mangled, such as "main", comes back unchanged.
std::string Demangle(const std::string& name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) {
    std::free(out);
    return name;
  }
  std::string s(out);
  std::free(out);
  return s;
}

std::string RealPath(const char* path) {
  char buf[PATH_MAX];
  // Symbolic links are resolved so that the path can equal the one in /proc/self/maps, which
  // Refresh compares as text.
  if (::realpath(path, buf) == nullptr) return path;
  return buf;
}

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

// The build id from a loaded object's note segments (they are mapped, so no file read).
std::string BuildId(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    // The loader gives the segment's place as a number.
    const auto* p = reinterpret_cast<const unsigned char*>(  // NOLINT(performance-no-int-to-ptr)
        info.dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) n;
      std::memcpy(&n, p, sizeof n);
      const unsigned char* name = p + sizeof n;
      // Name and descriptor are each padded to four bytes: a size of 5 takes (5 + 3) & ~3 = 8.
      // With a 4-byte name and a 20-byte descriptor, the next note starts 12 + 4 + 20 = 36 bytes
      // after this one.
      const unsigned char* desc = name + ((n.n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((n.n_descsz + 3) & ~3u);
      if (next > end) break;
      // The four bytes compared include the terminating zero of "GNU".
      if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0)
        return Hex(desc, n.n_descsz);
      p = next;
    }
  }
  return {};
}

}  // namespace

struct Symbolizer::Module {
  std::string file;
  // Address in memory minus address in the ELF file: with a bias of 0x7f0000000000, 0x7f0000001200
  // is 0x1200 in the file.
  uintptr_t bias = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> code;  // loaded executable ranges
  std::string buildId;
};

struct Symbolizer::Table {
  struct Entry {
    uint64_t start;
    // Zero means no known size; Find then accepts addresses up to the next entry's start.
    uint64_t size;
    std::string name;
  };
  std::vector<Entry> entries;  // by start

  // Reads the functions of an ELF file; a file that cannot be read gives an empty table.
  void Load(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // Parse copies a whole ELF header before it checks anything, so shorter files must stop here.
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
      ::close(fd);
      return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    // Parse copies the names into strings, so no entry points into the mapping once it is
    // unmapped.
    Parse(static_cast<const unsigned char*>(map), size);
    ::munmap(map, size);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.start < b.start; });
  }

  const Entry* Find(uint64_t vaddr) const {
    // Finds the first entry starting after vaddr, then steps back one. With entries at 0x1000
    // (size 0x20) and 0x1100, 0x1010 yields the first, while 0x1020 lies past its end and yields
    // null.
    auto it = std::upper_bound(entries.begin(), entries.end(), vaddr,
                               [](uint64_t v, const Entry& e) { return v < e.start; });
    if (it == entries.begin()) return nullptr;
    --it;
    if (it->size != 0 && vaddr >= it->start + it->size) return nullptr;
    return &*it;
  }

 private:
  // Every offset is checked against the file size: the file is outside input.
  void Parse(const unsigned char* base, size_t size) {
    ElfW(Ehdr) eh;
    std::memcpy(&eh, base, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(ElfW(Shdr)))
      return;
    // The offset is checked first so that the subtraction cannot wrap. With size 1000 and e_shoff
    // 872, 128 bytes remain, room for two 64-byte headers.
    if (eh.e_shoff > size || eh.e_shnum > (size - eh.e_shoff) / sizeof(ElfW(Shdr))) return;
    std::vector<ElfW(Shdr)> sections(eh.e_shnum);
    if (eh.e_shnum > 0)
      std::memcpy(sections.data(), base + eh.e_shoff, eh.e_shnum * sizeof(ElfW(Shdr)));
    const ElfW(Shdr)* symtab = nullptr;
    for (const ElfW(Shdr) & s : sections)
      if (s.sh_type == SHT_SYMTAB) symtab = &s;
    if (symtab == nullptr)
      for (const ElfW(Shdr) & s : sections)
        if (s.sh_type == SHT_DYNSYM) symtab = &s;
    if (symtab == nullptr || symtab->sh_link >= sections.size()) return;
    const ElfW(Shdr)& strtab = sections[symtab->sh_link];
    if (symtab->sh_offset > size || symtab->sh_size > size - symtab->sh_offset) return;
    if (strtab.sh_offset > size || strtab.sh_size > size - strtab.sh_offset) return;
    const char* strings = reinterpret_cast<const char*>(base + strtab.sh_offset);
    const size_t count = symtab->sh_size / sizeof(ElfW(Sym));
    for (size_t i = 0; i < count; ++i) {
      ElfW(Sym) sym;
      std::memcpy(&sym, base + symtab->sh_offset + i * sizeof sym, sizeof sym);
      const int type = ELF64_ST_TYPE(sym.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
          sym.st_value == 0 || sym.st_name >= strtab.sh_size)
        continue;
      const char* name = strings + sym.st_name;
      // The search stops at the end of the string table, since the last name may lack its
      // terminating zero.
      const size_t len = ::strnlen(name, strtab.sh_size - sym.st_name);
      if (len == 0) continue;
      entries.push_back({sym.st_value, sym.st_size, std::string(name, len)});
    }
  }
};

Symbolizer::Symbolizer() {
  Refresh();
}

Symbolizer::~Symbolizer() = default;

void Symbolizer::Refresh() {
  // Cached symbols hold indices into mappings_, which is rebuilt below, so they must go too.
  // References that Lookup returned earlier end here.
  cache_.clear();
  modules_.clear();
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* modules = static_cast<std::vector<std::unique_ptr<Module>>*>(data);
        auto m = std::make_unique<Module>();
        // The first object is the program itself, listed without a name.
        const bool program = modules->empty();
        if (program || info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
          // Returning 0 lets dl_iterate_phdr go on to the next object; a nonzero value would end
          // the walk.
          if (!program) return 0;  // the vdso: no file to read
          m->file = RealPath("/proc/self/exe");
        } else {
          m->file = RealPath(info->dlpi_name);
        }
        m->bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0)
            m->code.emplace_back(info->dlpi_addr + ph.p_vaddr,
                                 info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        m->buildId = BuildId(*info);
        modules->push_back(std::move(m));
        return 0;
      },
      &modules_);

  mappings_.clear();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, file;
    in >> range >> perms >> offset >> dev >> inode;
    // Takes the rest of the line, so a path containing spaces stays whole.
    std::getline(in >> std::ws, file);
    if (perms.size() < 3 || perms[2] != 'x' || file.empty() || file[0] != '/') continue;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    Mapping m;
    m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    m.limit = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    m.fileOffset = std::strtoull(offset.c_str(), nullptr, 16);
    m.file = file;
    // Needs modules_ filled above; a mapping whose path matches no module keeps an empty build id.
    for (const auto& mod : modules_)
      if (mod->file == file) m.buildId = mod->buildId;
    mappings_.push_back(std::move(m));
  }
}

const Symbolizer::Table& Symbolizer::TableFor(Module& m) {
  std::unique_ptr<Table>& t = tables_[m.file];
  // A file that could not be read leaves an empty table here, so it is not tried again.
  if (t == nullptr) {
    t = std::make_unique<Table>();
    t->Load(m.file);
  }
  return *t;
}

const Symbol& Symbolizer::Lookup(uintptr_t address) {
  // Unresolved addresses are cached as well. The reference returned stays valid while other
  // addresses are added, because unordered_map does not move its elements.
  auto [it, fresh] = cache_.try_emplace(address);
  Symbol& s = it->second;
  if (!fresh) return s;
  for (size_t i = 0; i < mappings_.size(); ++i) {
    if (address >= mappings_[i].start && address < mappings_[i].limit) {
      s.mapping = static_cast<int>(i);
      break;
    }
  }
  for (const auto& m : modules_) {
    const bool inside = std::any_of(m->code.begin(), m->code.end(), [&](const auto& r) {
      return address >= r.first && address < r.second;
    });
    if (!inside) continue;
    // The mapping index was set separately, so an address without a matching symbol still reports
    // its mapping.
    if (const Table::Entry* e = TableFor(*m).Find(address - m->bias)) {
      s.systemName = e->name;
      s.name = Demangle(e->name);
    }
    break;
  }
  return s;
}

}  // namespace plx::prof
