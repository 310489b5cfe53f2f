// Files of the host that simpc reads and writes: each read whole within a
// limit (a device or a pipe named in their place must not fill the host's
// memory), and the system's own reason when one cannot be read or written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace simpc {

struct HostFile {
    std::vector<uint8_t> bytes;
    // "" when read; else why not, naming the file as `what` names it:
    // "cannot read scenario PATH: No such file or directory", "cannot read
    // scenario PATH: a directory", "scenario PATH: larger than 16 MB".
    std::string error;
};
// A host file that a part of the machine was to read and cannot: the
// message is a HostFile's error.
class HostFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `shown` names the file in the messages (default: the path).
HostFile read_host_file(const std::string& path, size_t limit, const std::string& what, const std::string& shown = "");

// Writes bytes as the whole of a host file: "" when done, else the system's
// reason ("No such file or directory"), as the failing call left it.
std::string write_host_file(const std::string& path, const void* data, size_t n);

// A limit as the messages give it: "16 MB", "64 KB", "300 bytes".
std::string size_text(size_t bytes);

}  // namespace simpc
