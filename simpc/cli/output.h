// What the simpc command writes of a run: the program's standard output
// copied to simpc's own (code page 437 as UTF-8 on a terminal), the trace
// with its heading, and text that must start on a fresh line.
#pragma once
#include <cstdio>
#include <functional>
#include <string>

#include "simpc/machine/machine.h"

#ifndef SIMPC_FONT
#define SIMPC_FONT "/usr/share/consolefonts/FullGreek-VGA16.psf.gz:/usr/share/consolefonts/Uni2-VGA16.psf.gz"
#endif
#define SIMPC_OUTPUT_FONT SIMPC_FONT

namespace simpc {

// simpc's standard output and error, remembering whether the last byte
// written to each ended a line.  When both go to the same file or terminal,
// a fresh line on one also looks at what the other wrote last.
class HostOutput {
public:
    void write(std::FILE* f, const std::string& bytes);
    // Starts a new line on f unless what was written last there ends one.
    void fresh_line(std::FILE* f);

private:
    bool& ended(std::FILE* f) { return f == stderr ? err_ended_ : out_ended_; }
    bool out_ended_ = true, err_ended_ = true;
};

// The program's output as simpc passes it on: bytes of 80h and above
// translated from code page 437 to UTF-8 when `to` is a terminal and raw is
// false; as they are otherwise (for files and pipes, or on request).
std::string host_text(const std::string& bytes, std::FILE* to, bool raw);

// The trace: a heading naming the columns, then one line per call.
void print_trace(std::FILE* f, const Machine& m);

}  // namespace simpc

namespace simpc {

// The output options of the simpc command (see the help text).
struct OutputOptions {
    bool screens = false;   // --screens
    std::string png;        // --png FILE
    std::string font = SIMPC_OUTPUT_FONT;  // --font FILE
    bool raw = false;       // --raw
};


}  // namespace simpc
