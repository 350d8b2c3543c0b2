// Annotations for clang's thread-safety analysis (-Wthread-safety): locks are
// capabilities, a field names the lock that guards it, a function the locks
// it needs. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define LUMEVO_TSA(x) __attribute__((x))
#else
#define LUMEVO_TSA(x)
#endif

#define CAPABILITY(x) LUMEVO_TSA(capability(x))
#define SCOPED_CAPABILITY LUMEVO_TSA(scoped_lockable)
#define GUARDED_BY(x) LUMEVO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) LUMEVO_TSA(pt_guarded_by(x))
#define REQUIRES(...) LUMEVO_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LUMEVO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LUMEVO_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LUMEVO_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) LUMEVO_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) LUMEVO_TSA(lock_returned(x))
// For the lock implementations themselves, and for code the analysis cannot
// follow (say why where it is used).
#define NO_THREAD_SAFETY_ANALYSIS LUMEVO_TSA(no_thread_safety_analysis)
