#pragma once

#include <cstdio>
#include <cstdlib>

// A broken property of a function under fuzzing: libFuzzer keeps the input as a crash.
#define ZOLTA_FUZZ_CHECK(condition)                                                          \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "property broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)
