/*
 * Records the device and inode of each input when it is added and compares an output's with them
 * later, so inputs must be added before clash() is asked.
 */
#include "simpc/cli/inputs.h"

#include <sys/stat.h>

namespace simpc {

void Inputs::add(const std::string& what, const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
    inputs_.push_back(Input{st.st_dev, st.st_ino, what, path});
}

void Inputs::add_named_by(const nlohmann::json& sc)
{
    if (!sc.is_object()) return;
    // On a const json, operator[] with a missing key is undefined behaviour, so contains() comes
    // first.
    if (sc.contains("capture") && sc["capture"].is_string()) add("the capture", sc["capture"].get<std::string>());
    if (!sc.contains("drives") || !sc["drives"].is_object()) return;
    for (const auto& [letter, drive] : sc["drives"].items()) {
        if (!drive.is_object() || !drive.contains("files") || !drive["files"].is_object()) continue;
        for (const auto& [name, f] : drive["files"].items())
            if (f.is_object() && f.contains("host") && f["host"].is_string())
                add("the host file of " + letter + ":" + name, f["host"].get<std::string>());
    }
}

std::string Inputs::clash(const std::string& option, const std::string& path) const
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return "";
    // Inode numbers repeat across devices, so both must match; for a file added twice, the message
    // names the entry added first.
    for (const Input& in : inputs_)
        if (in.dev == st.st_dev && in.ino == st.st_ino)
            return option + " " + path + " is " + in.what + " " + in.path + ": an output is never written over an input";
    return "";
}

}  // namespace simpc
