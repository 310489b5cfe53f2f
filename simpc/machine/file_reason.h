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

}  // namespace simpc
