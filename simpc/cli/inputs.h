// The files a simpc command reads, and the check that none of its outputs
// is one of them: an output named over an input (`--html` over the capture
// it reports, `--trace-file` over the scenario) is refused before anything
// is written.  A file is known by its identity, its device and inode after
// links, so that another name for it (a symbolic or hard link, ./, ..) is
// the same file; a path that names no file yet is no input.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace simpc {

class Inputs {
public:
    // An input, as the message names it ("the scenario", "a font"); a path
    // that names no file is left out.
    void add(const std::string& what, const std::string& path);
    // The files a scenario names, as loaded (paths made absolute): its
    // capture and its drives' host files.
    void add_named_by(const nlohmann::json& scenario);
    // "" when the output `option` PATH is none of the inputs; else the
    // message: "--png c.dat is the capture c.dat: an output is never
    // written over an input".
    std::string clash(const std::string& option, const std::string& path) const;

private:
    struct Input {
        dev_t dev;
        ino_t ino;
        std::string what, path;
    };
    std::vector<Input> inputs_;
};

}  // namespace simpc
