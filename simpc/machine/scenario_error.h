// A machine that cannot be built as described: a scenario (the message
// names the file, the field, dovik.ports[3].baud, and what was expected) or
// a capture file (the file, the section and the byte offset).  simpc ends
// with exit code 123 on it.
#pragma once
#include <stdexcept>

namespace simpc {

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace simpc
