/*
 * Moves whole files between the host and memory in binary mode, handing failures back as text.
 * Reading and writing both turn away a path that path_fault objects to before any system call, and
 * both save errno before fclose can change it.
 */
#include "simpc/machine/host_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "simpc/machine/file_reason.h"

namespace simpc {

// Only exact multiples get a larger unit, so nothing is rounded: 65536 gives "64 KB", 1536 stays
// "1536 bytes".
std::string size_text(size_t bytes)
{
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
    return std::to_string(bytes) + " bytes";
}

HostFile read_host_file(const std::string& path, size_t limit, const std::string& what, const std::string& shown)
{
    HostFile f;
    const std::string name = shown.empty() ? path_shown(path) : shown;
    if (std::string why = path_fault(path); !why.empty()) {
        f.error = "cannot read " + what + " " + name + why;
        return f;
    }
    std::error_code ec;
    // With ec given, a missing path yields false instead of throwing, and fopen then supplies the
    // reason.
    if (std::filesystem::is_directory(path, ec)) {
        f.error = "cannot read " + what + " " + name + ": a directory";
        return f;
    }
    errno = 0;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        f.error = "cannot read " + what + " " + name + (errno ? std::string(": ") + std::strerror(errno) : "");
        return f;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        f.bytes.insert(f.bytes.end(), buf, buf + n);
        // Checked after each chunk, so an endless device is dropped at most one buffer past the
        // limit; exactly limit bytes still pass.
        if (f.bytes.size() > limit) {
            f.error = what + " " + name + ": larger than " + size_text(limit);
            break;
        }
    }
    int err = errno;
    // fread returns 0 at end of file and on error alike; ferror tells them apart.
    if (f.error.empty() && std::ferror(in)) f.error = "cannot read " + what + " " + name + ": " + std::strerror(err);
    std::fclose(in);
    // A partial read is discarded: a non-empty error means empty bytes.
    if (!f.error.empty()) f.bytes.clear();
    return f;
}

std::string write_host_file(const std::string& path, const void* data, size_t n)
{
    // Drops the leading ": ", since the reason is returned alone.
    if (std::string why = path_fault(path); !why.empty()) return why.substr(2);
    errno = 0;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return std::strerror(errno);
    bool ok = std::fwrite(data, 1, n, out) == n;
    int err = errno;
    // Buffered bytes may fail only when flushed here; an earlier fwrite failure keeps its own
    // errno.
    if (std::fclose(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // EIO covers a failure that left errno 0.
    return ok ? "" : std::strerror(err ? err : EIO);
}

}  // namespace simpc
