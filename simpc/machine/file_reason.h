// The reason the system gave when a file could not be opened, read or
// written, for the message that says so: ": No such file or directory", or
// "" when it gave none.  Set errno to 0 before the calls on the file.
#pragma once
#include <cerrno>
#include <cstring>
#include <string>

namespace simpc {

inline std::string file_reason()
{
    return errno ? std::string(": ") + std::strerror(errno) : std::string();
}

// A path the system cannot take as given, whatever the file: ": the path
// is empty", ": the path holds a NUL character", or "".  And the path as
// a message shows it: in quotes when empty, a NUL as \0.
inline std::string path_fault(const std::string& path)
{
    if (path.empty()) return ": the path is empty";
    if (path.find('\0') != std::string::npos) return ": the path holds a NUL character";
    return "";
}

inline std::string path_shown(const std::string& path)
{
    if (path.empty()) return "\"\"";
    if (path.find('\0') == std::string::npos) return path;
    std::string s = "\"";
    for (char c : path) s += c ? std::string(1, c) : std::string("\\0");
    return s + "\"";
}

}  // namespace simpc
