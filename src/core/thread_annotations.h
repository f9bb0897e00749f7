// Clang's thread-safety attributes under short names. Other compilers see nothing; the
// clang build checks them with -Wthread-safety.
#pragma once

#if defined(__clang__)
// The attribute is spelled in this one place, so the short names below need no compiler check of
// their own.
#define PLX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLX_THREAD_ANNOTATION(x)
#endif

#define PLX_CAPABILITY(x) PLX_THREAD_ANNOTATION(capability(x))
#define PLX_SCOPED_CAPABILITY PLX_THREAD_ANNOTATION(scoped_lockable)
#define PLX_GUARDED_BY(x) PLX_THREAD_ANNOTATION(guarded_by(x))
// Guards what the pointer points to, not the pointer itself, which needs PLX_GUARDED_BY as well.
#define PLX_PT_GUARDED_BY(x) PLX_THREAD_ANNOTATION(pt_guarded_by(x))
#define PLX_ACQUIRED_BEFORE(...) PLX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define PLX_ACQUIRED_AFTER(...) PLX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the capability on entry, and it is still held on return.
#define PLX_REQUIRES(...) PLX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PLX_ACQUIRE(...) PLX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PLX_RELEASE(...) PLX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in
// PLX_TRY_ACQUIRE(true).
#define PLX_TRY_ACQUIRE(...) PLX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PLX_EXCLUDES(...) PLX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PLX_ASSERT_CAPABILITY(x) PLX_THREAD_ANNOTATION(assert_capability(x))
#define PLX_RETURN_CAPABILITY(x) PLX_THREAD_ANNOTATION(lock_returned(x))
#define PLX_NO_THREAD_SAFETY_ANALYSIS PLX_THREAD_ANNOTATION(no_thread_safety_analysis)
