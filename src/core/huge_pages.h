// MapHugePages: memory for the large, long-lived blocks of a million keys (the key
// table's slabs, a minute snapshot's points), mapped straight from the system in whole
// huge pages and aligned to them, and advised to be backed by huge pages.
//
// A gigabyte taken in 4 KiB pages costs a quarter of a million page faults each time it
// is filled anew, which in a virtual machine is most of the time the filling takes; in
// huge pages it costs five hundred. Where the system gives no huge pages the memory is
// the same, in small pages. Every block goes back to the system when it is unmapped, so
// it never scatters the allocator's arenas.
//
// Errors: MapHugePages throws std::bad_alloc when the system refuses the mapping.
// Threads: every call is safe from any thread.
#pragma once

#include <cstddef>

namespace plx::core {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// `bytes` of zeroed memory, `bytes` rounded up to whole huge pages, at an address aligned
// to kHugePageBytes.
void* MapHugePages(size_t bytes);
// Gives back what MapHugePages(bytes) returned at `at`.
void UnmapHugePages(void* at, size_t bytes) noexcept;
// What MapHugePages(bytes) takes: `bytes` rounded up to whole huge pages.
constexpr size_t HugePagesFor(size_t bytes) {
  return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}
// Bytes mapped by MapHugePages and not unmapped yet, in the whole process: the part of
// the live memory the allocator's own figures do not see.
size_t MappedHugePageBytes();

}  // namespace plx::core
