// VELDRAX's exit codes: written once, here; READ.ME's list and
// docs/VELDRAX.md's are held to it by a test (tests/dist/dist_readme_test.cpp).
// X(name, code, meaning).
#pragma once
#include "runtime/exit_code.h"

#define VELDRAX_EXIT_CODES(X)                      \
    X(kVeldraxDone, 0, "help shown, or Esc pressed") \
    X(kVeldraxFailed, 1, "a wrong parameter, not the multiuser system, or no driver")

enum veldrax_exit : uint8_t { VELDRAX_EXIT_CODES(EXIT_CODE_ENUMERATOR) };
