// Clang's thread-safety attributes under short names, so shared state can
// say which lock guards it and functions which locks they need. Other
// compilers see nothing; the Clang build checks them with -Wthread-safety.
#pragma once

#if defined(__clang__)
#define QUELLOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUELLOR_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) QUELLOR_THREAD_ANNOTATION(capability(x))
// A type whose lifetime holds a lock (a scoped lock).
#define SCOPED_CAPABILITY QUELLOR_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the given lock held.
#define GUARDED_BY(x) QUELLOR_THREAD_ANNOTATION(guarded_by(x))
// The pointed-to data is read or written only with the given lock held.
#define PT_GUARDED_BY(x) QUELLOR_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before (after) the given ones.
#define ACQUIRED_BEFORE(...) QUELLOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUELLOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold (must not hold) the given locks.
#define REQUIRES(...) QUELLOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUELLOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (releases) the given locks, or its object's own.
#define ACQUIRE(...) QUELLOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUELLOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The caller holds the given lock, though the analysis cannot see where it
// was taken (checked by nothing at run time).
#define ASSERT_CAPABILITY(x) QUELLOR_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) QUELLOR_THREAD_ANNOTATION(lock_returned(x))
// For the rare function the analysis cannot follow; say why where used.
#define NO_THREAD_SAFETY_ANALYSIS QUELLOR_THREAD_ANNOTATION(no_thread_safety_analysis)
