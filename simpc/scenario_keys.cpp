// simpc --scenario-keys: the schema's sections and keys as a user writing a
// scenario asks for them, taken from the tables themselves (their doc
// strings, kinds, ranges and defaults).
#include <cctype>
#include <map>
#include <string>

#include "simpc/scenario.h"

namespace simpc::schema {

namespace {

constexpr size_t kWidth = 80;   // columns of the listing
constexpr size_t kIndent = 24;  // where a key's texts begin

// Where a section stands in a scenario: the key that holds it and that
// key's path ("dovik.traffic", "drives.*.files": "*" a map's free key).
struct Holder {
    std::string path;
    const Field* holder = nullptr;
};

void place_sections(const Section& s, const std::string& path, std::map<const Section*, Holder>* at)
{
    for (const Field& f : s) {
        std::string p = path.empty() ? f.key : path + "." + f.key, below = p;
        const Field* sub = &f;
        while (!sub->sub && sub->item) {
            if (sub->kind == Kind::map) below += ".*";
            sub = sub->item;
        }
        if (!sub->sub || at->count(sub->sub)) continue;
        (*at)[sub->sub] = Holder{p, &f};
        place_sections(*sub->sub, below, at);
    }
}

// Words wrapped at kWidth, every line but the first indented to `indent`;
// the first begins after `head`, filled up to indent (a head that passes
// it is a line of its own).
std::string wrapped(const std::string& head, const std::string& words, size_t indent = kIndent)
{
    std::string out = head;
    size_t col = head.size();
    if (col > indent) {
        out += "\n" + std::string(indent, ' ');
        col = indent;
    } else {
        out += std::string(indent - col, ' ');
        col = indent;
    }
    size_t i = 0;
    bool first = true;
    while (i < words.size()) {
        size_t j = words.find(' ', i);
        if (j == std::string::npos) j = words.size();
        std::string w = words.substr(i, j - i);
        i = j + 1;
        if (w.empty()) continue;
        if (!first && col + 1 + w.size() > kWidth) {
            out += "\n" + std::string(indent, ' ');
            col = indent;
            first = true;
        }
        if (!first) {
            out += ' ';
            ++col;
        }
        out += w;
        col += w.size();
        first = false;
    }
    return out + "\n";
}

std::string section_listing(const Section& s, const std::map<const Section*, Holder>& at)
{
    std::string out;
    auto it = at.find(&s);
    if (it == at.end()) {
        out += std::string(s.name) + ": the top level of a scenario file\n";
    } else {
        out += wrapped(std::string(s.name) + ": ", it->second.holder->doc, std::string(s.name).size() + 2);
        std::string at = "  at " + it->second.path + ": ";
        out += wrapped(at, value_text(*it->second.holder), at.size());
    }
    for (const Field& f : s) {
        out += wrapped("  " + std::string(f.key) + " ", f.doc);
        out += wrapped("", value_text(f));
        if (std::string d = default_shown(f); !d.empty()) out += wrapped("", "default " + d);
    }
    return out;
}

}  // namespace

const Section* find_section(const std::string& name)
{
    size_t count = 0;
    const Section* const* all = sections(&count);
    for (size_t i = 0; i < count; ++i) {
        std::string n = all[i]->name;
        if (n.size() != name.size()) continue;
        bool same = true;
        for (size_t c = 0; c < n.size(); ++c)
            same = same && std::tolower(static_cast<unsigned char>(n[c])) == std::tolower(static_cast<unsigned char>(name[c]));
        if (same) return all[i];
    }
    return nullptr;
}

std::string keys_listing(const Section* s)
{
    std::map<const Section*, Holder> at;
    place_sections(top(), "", &at);
    if (s) return section_listing(*s, at);
    std::string out =
        "The keys of a scenario, section by section (docs/scenarios.md tells more).\n"
        "Every key may be left out: it then takes its default.  A number is a JSON\n"
        "integer or a hex string (\"0x1F\" or \"1Fh\").\n";
    size_t count = 0;
    const Section* const* all = sections(&count);
    for (size_t i = 0; i < count; ++i) out += "\n" + section_listing(*all[i], at);
    return out;
}

}  // namespace simpc::schema
