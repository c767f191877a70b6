#pragma once
// Broken invariants: PINDREL_DCHECK aborts with a message in debug builds and costs nothing in
// release builds. Outside input and environment failures are never checked this way.

#include <cstdio>
#include <cstdlib>

#ifdef NDEBUG
#define PINDREL_DCHECK(cond, msg) ((void)0)
#else
#define PINDREL_DCHECK(cond, msg)                                                         \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #cond, \
                   msg);                                                                  \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
#endif
