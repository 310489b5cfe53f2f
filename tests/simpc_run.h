// Runs the simpc command as a user does, in a process of its own, and keeps
// what it printed and how it ended.
#pragma once
#include <string>
#include <vector>

namespace test {

struct SimpcRun {
    int code = -1;    // exit code, -1 when it ended by a signal
    int signal = 0;   // the signal that ended it, 0 if none
    std::string out, err;
};

SimpcRun simpc(const std::vector<std::string>& args);

// Writes text to a file of that name in the test's temporary directory.
std::string write_text(const std::string& text, const std::string& name);

}  // namespace test
