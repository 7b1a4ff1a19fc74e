// CHECK(cond) for the small C++ test programs: prints the failed condition and
// counts it; the program ends with `return report();`.
#pragma once

#include <cstdio>

static int failures = 0;
#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            std::printf("FAILED line %d: %s\n", __LINE__, #cond);    \
            ++failures;                                              \
        }                                                            \
    } while (0)
