/*
 * Writes bytes to stdout and stderr so that both come out in the order written, and remembers for
 * each stream whether its last byte was a newline. A fresh line goes through the same write, so
 * the newline it adds is recorded too. Text conversion and the trace stand apart and leave that
 * record alone.
 */
#include "simpc/cli/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include "simpc/machine/cp437.h"

namespace simpc {

namespace {

// The two streams lead to the same file or terminal.
bool same_target()
{
    struct stat a, b;
    // If either descriptor cannot be examined, the streams count as separate and each keeps its
    // own flag.
    if (fstat(1, &a) != 0 || fstat(2, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void HostOutput::write(std::FILE* f, const std::string& bytes)
{
    if (bytes.empty()) return;
    // The other stream's buffered bytes must leave first, or they could appear after these on a
    // shared terminal.
    std::fflush(f == stderr ? stdout : stderr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
    bool e = bytes.back() == '\n';
    ended(f) = e;
    if (same_target()) out_ended_ = err_ended_ = e;
}

void HostOutput::fresh_line(std::FILE* f)
{
    if (!ended(f)) write(f, "\n");
}

std::string host_text(const std::string& bytes, std::FILE* to, bool raw)
{
    if (raw || !isatty(fileno(to))) return bytes;
    std::string s;
    s.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) s += char(c);  // controls keep their meaning on a terminal
        else s += cp437_utf8(c);
    }
    return s;
}

void print_trace(std::FILE* f, const Machine& m)
{
    std::fprintf(f, "%14s %12s  %s\n", "virtual time", "instructions", "call (registers in hex)");
    if (m.trace_dropped())
        std::fprintf(f, "%29s  (%llu earlier entries not kept: the trace keeps the last %zu)\n", "",
                     (unsigned long long)m.trace_dropped(), Machine::kTraceEntries);
    for (const auto& e : m.trace_log())
        std::fprintf(f, "%12.6f s %12llu  %s\n", double(e.time_ns) / 1e9, (unsigned long long)e.instructions,
                     e.text.c_str());
    std::fflush(f);
}

}  // namespace simpc
