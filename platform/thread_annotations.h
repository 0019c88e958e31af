// Clang thread-safety annotations. Other compilers see empty macros.
#pragma once

#if defined(__clang__)
// The macros below go through this one, so the compiler test sits in one place: under Clang,
// `GUARDED_BY(m)` becomes `__attribute__((guarded_by(m)))`.
#define K716_THREAD_ANNOTATION(x) __attribute__((x))
#else
// The argument is dropped with the attribute, so nothing named in an annotation reaches other
// compilers.
#define K716_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) K716_THREAD_ANNOTATION(capability(x))
#define GUARDED_BY(x) K716_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) K716_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) K716_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) K716_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must already hold the lock, the opposite of EXCLUDES.
#define REQUIRES(...) K716_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) K716_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) K716_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) K716_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) K716_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SCOPED_CAPABILITY K716_THREAD_ANNOTATION(scoped_lockable)
#define NO_THREAD_SAFETY_ANALYSIS K716_THREAD_ANNOTATION(no_thread_safety_analysis)
