// Clang's thread-safety attributes, so that the compiler checks which lock guards which field
// (-Wthread-safety). Other compilers see nothing: the macros expand to nothing there.
//
// The names are clang's own (see its "Thread Safety Analysis" documentation):
//   GUARDED_BY(mu)     the field is read with mu held (shared or exclusive), written with mu
//                      held exclusively
//   PT_GUARDED_BY(mu)  the same for what a pointer field points to
//   REQUIRES(mu)       the caller holds mu exclusively; REQUIRES_SHARED(mu) at least shared
//   EXCLUDES(mu)       the caller does not hold mu (the function takes it itself)
//   ACQUIRE/RELEASE    the function takes or gives back a lock; used by settings/mutex.h
#pragma once

#if defined(__clang__)
#define DUSKVALE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DUSKVALE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DUSKVALE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DUSKVALE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DUSKVALE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DUSKVALE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DUSKVALE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DUSKVALE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DUSKVALE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DUSKVALE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DUSKVALE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DUSKVALE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DUSKVALE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DUSKVALE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) DUSKVALE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DUSKVALE_THREAD_ANNOTATION(lock_returned(x))
#define ASSERT_CAPABILITY(x) DUSKVALE_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS DUSKVALE_THREAD_ANNOTATION(no_thread_safety_analysis)
