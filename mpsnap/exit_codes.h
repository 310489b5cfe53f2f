// mpsnap's exit codes: written once, here; READ.ME's and docs/mpsnap.md's
// lists are held to it by a test (tests/dist/dist_readme_test.cpp).
// X(name, code, meaning as the manual begins it).
#pragma once
#include "runtime/exit_code.h"

#define MPSNAP_EXIT_CODES(X)                                              \
    X(kMpsnapWritten, 0, "a file with a driver in it")                    \
    X(kMpsnapUsage, 1, "a bad command line")                              \
    X(kMpsnapNoDriver, 2, "no driver")                                    \
    X(kMpsnapNotWritten, 3, "the file could not be written in full")

enum mpsnap_exit : uint8_t { MPSNAP_EXIT_CODES(EXIT_CODE_ENUMERATOR) };
