// A check that stays on in every build type: a broken invariant aborts, which
// libFuzzer records as a crash with the input that caused it.
#ifndef QM_FUZZ_FUZZ_CHECK_H_
#define QM_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

#endif  // QM_FUZZ_FUZZ_CHECK_H_
