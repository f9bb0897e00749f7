// Whether this build runs under a sanitizer that brings its own allocator (address,
// thread or memory): allocator hooks, allocator tuning and the tests that measure them do not
// apply.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define PLX_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace plx::core {

#ifdef PLX_SANITIZER_ALLOCATOR
inline constexpr bool kSanitizerAllocator = true;
#else
inline constexpr bool kSanitizerAllocator = false;
#endif

}  // namespace plx::core
