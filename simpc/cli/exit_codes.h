// simpc's own exit codes, as timeout and env have theirs: none is a code a
// program of the suite uses (0 to 4); the program's own code passes through.
//
// Written once, here: the enum of the code, the list at the end of
// simpc --help, and a test that holds the README's table to it.
#pragma once

#include <string>

namespace simpc {

// X(name, code, meaning): the meaning as --help shows it, its lines broken
// where --help breaks them (each further line indented under the first).
#define SIMPC_EXIT_CODES(X)                                                                          \
    X(kExitFinding, 1, "with --diagnose: the capture shows a fault or a warning")                     \
    X(kExitUnsure, 2,                                                                                 \
      "with --diagnose: no fault or warning, but notes or rules the capture\n"                         \
      "did not let apply (0: nothing wrong, every rule applied)")                                     \
    X(kExitNoFile, 120,                                                                               \
      "the program ended by itself, but a file that --file names is not\n"                            \
      "on the simulated drives after the run")                                                        \
    X(kExitLeft, 121, "the user left an interactive run (Ctrl-])")                                    \
    X(kExitStopped, 122,                                                                              \
      "the simulated PC stopped the program: a processor fault, an\n"                                 \
      "unimplemented call, the instruction budget, a runaway, a wait for a\n"                         \
      "key the scenario does not have")                                                               \
    X(kExitBadScenario, 123,                                                                          \
      "the scenario is unreadable or refused (the message names the file\n"                           \
      "and the field)")                                                                               \
    X(kExitUntil, 124, "the run was stopped at --until (or the scenario's stop_at_ms)")               \
    X(kExitUsage, 125,                                                                                \
      "usage error (an --stdout or --file path that names no file or a\n"                             \
      "drive the machine does not have too, an output file that is one of\n"                          \
      "the inputs), or simpc itself failed (e.g. an output file that\n"                               \
      "cannot be written)")                                                                           \
    X(kExitNotMz, 126,                                                                                \
      "PROGRAM is not an MZ executable, or not one DOS would load (an\n"                              \
      "image larger than the memory DOS gives it)")                                                   \
    X(kExitNotFound, 127, "PROGRAM was not found")

enum Exit : int {
#define SIMPC_EXIT_ENUM(name, code, meaning) name = code,
    SIMPC_EXIT_CODES(SIMPC_EXIT_ENUM)
#undef SIMPC_EXIT_ENUM
};

struct ExitCode {
    int code;
    const char* meaning;
};

inline constexpr ExitCode kExitCodes[] = {
#define SIMPC_EXIT_ROW(name, code, meaning) {code, meaning},
    SIMPC_EXIT_CODES(SIMPC_EXIT_ROW)
#undef SIMPC_EXIT_ROW
};

// The list of --help: "  CODE   meaning", its further lines under the first.
inline std::string exit_code_list()
{
    std::string s;
    for (const ExitCode& e : kExitCodes) {
        std::string code = std::to_string(e.code);
        s += "  " + code + std::string(code.size() < 7 ? 7 - code.size() : 1, ' ');
        for (const char* p = e.meaning; *p; ++p) s += *p == '\n' ? std::string("\n         ") : std::string(1, *p);
        s += '\n';
    }
    return s;
}

}  // namespace simpc
