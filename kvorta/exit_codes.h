// kvorta's exit codes: written once, here; READ.ME's and docs/kvorta.md's
// lists are held to it by a test (tests/dist/dist_readme_test.cpp).
// X(name, code, meaning as the manual's table begins it).
#pragma once
#include "runtime/exit_code.h"

#define KVORTA_EXIT_CODES(X)                              \
    X(kKvortaWritten, 0, "the script was written in full") \
    X(kKvortaFailed, 1, "the drive's free space could not be read")

enum kvorta_exit : uint8_t { KVORTA_EXIT_CODES(EXIT_CODE_ENUMERATOR) };
