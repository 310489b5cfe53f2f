// VELDRAX's exit codes: written once, here; READ.ME's list and
// docs/VELDRAX.md's are held to it by a test (tests/dist_readme_test.cpp).
// X(name, code, meaning).
#pragma once
#include <stdint.h>

#define VELDRAX_EXIT_CODES(X)                      \
    X(kVeldraxDone, 0, "help shown, or Esc pressed") \
    X(kVeldraxFailed, 1, "a wrong parameter, not the multiuser system, or no driver")

enum veldrax_exit : uint8_t {
#define VELDRAX_EXIT_ENUM(name, code, meaning) name = code,
    VELDRAX_EXIT_CODES(VELDRAX_EXIT_ENUM)
#undef VELDRAX_EXIT_ENUM
};
