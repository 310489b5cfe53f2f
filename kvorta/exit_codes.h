// kvorta's exit codes: written once, here; READ.ME's and docs/kvorta.md's
// lists are held to it by a test (tests/dist_readme_test.cpp).
// X(name, code, meaning as the manual's table begins it).
#pragma once
#include <stdint.h>

#define KVORTA_EXIT_CODES(X)                              \
    X(kKvortaWritten, 0, "the script was written in full") \
    X(kKvortaFailed, 1, "the drive's free space could not be read")

enum kvorta_exit : uint8_t {
#define KVORTA_EXIT_ENUM(name, code, meaning) name = code,
    KVORTA_EXIT_CODES(KVORTA_EXIT_ENUM)
#undef KVORTA_EXIT_ENUM
};
