// A program's exit codes are one X-macro in its exit_codes.h, X(name,
// code, meaning): the program takes the enum, its tests and docs the codes
// and meanings.  This turns a row into an enumerator.
#pragma once
#include <stdint.h>

#define EXIT_CODE_ENUMERATOR(name, code, meaning) name = code,
