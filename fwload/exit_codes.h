// fwload's exit codes, for a start-up batch file's IF ERRORLEVEL: written
// once, here; READ.ME's and docs/fwload.md's lists are held to it by a test
// (tests/dist/dist_readme_test.cpp).  X(name, code, meaning as the manual's
// table begins it).
#pragma once
#include "runtime/exit_code.h"

#define FWLOAD_EXIT_CODES(X)                                          \
    X(kFwloadLoaded, 0, "every board present was loaded and runs")    \
    X(kFwloadNoImage, 1, "the image file could not be opened")        \
    X(kFwloadNoBoard, 2, "no board is present")                       \
    X(kFwloadBoardFailed, 3, "a board did not initialise")            \
    X(kFwloadBoardLeft, 4, "the boards taken run, but a present board was left unloaded")

enum fwload_exit : uint8_t { FWLOAD_EXIT_CODES(EXIT_CODE_ENUMERATOR) };
