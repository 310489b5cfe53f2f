// Checks the deepest stack path of a linked DOS program against a budget.
//
//   stackcheck BUDGET ELF REPORT [--entry NAME] [--remove EXE] FILE...
//
// A FILE that is a directory stands for the .ci files in it (those of the
// link-time units of a program optimised as a whole).
// The figures are the compiler's own: each function's frame from
// -fstack-usage, its calls from -fcallgraph-info=su (the .ci files, VCG
// format, one per object or per link-time unit), the frame counting the
// return address of the call that entered it.  Assembly routines state
// theirs in their source (the .S files given), on a line of the form
//
//   stack-usage: NAME BYTES [-> CALLEE ...]
//
// BYTES being everything the routine pushes, its return address included.
// An indirect call may reach every function whose address the program
// takes: those are found in the linked ELF (linked with --emit-relocs), as
// the absolute relocations whose value is the start of a function.  A
// function without a figure, a frame the compiler could not bound, or a
// recursion fails the check, as does a path deeper than BUDGET.
//
// The deepest path from the entry (default _start) goes to REPORT, its
// first line the summary; on failure EXE (if given) is removed, so that
// the build makes it again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Node {
    std::string file;  // the .ci graph (or .S file) it comes from
    std::string name;  // mangled, as the symbol table has it
    std::string label; // as the compiler names it (demangled)
    long bytes = -1;   // -1: no figure
    bool bounded = true;
    std::vector<std::string> calls;  // titles as written in its graph
};

std::map<std::string, Node> nodes;                     // by file + '\n' + name
std::multimap<std::string, std::string> by_name;       // name -> key
std::vector<std::string> errors;

std::string key_of(const std::string& file, const std::string& name) { return file + '\n' + name; }

// "/tmp/x.ltrans0.o:_Z5kbhitv" -> "_Z5kbhitv"; a plain name stays.
std::string plain(const std::string& title)
{
    size_t colon = title.rfind(':');
    return colon == std::string::npos ? title : title.substr(colon + 1);
}

void add_node(const std::string& file, const std::string& name, Node n)
{
    std::string k = key_of(file, name);
    auto it = nodes.find(k);
    if (it != nodes.end()) {
        // The same function seen again (a declaration, then its definition).
        if (n.bytes >= 0) {
            it->second.bytes = n.bytes;
            it->second.bounded = n.bounded;
            it->second.label = n.label;
        }
        return;
    }
    nodes[k] = n;
    by_name.insert({name, k});
}

void read_ci(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::regex node_re(R"re(^node: \{ title: "([^"]*)" label: "([^"]*)\")re");
    std::regex edge_re(R"re(^edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)\")re");
    std::regex bytes_re(R"((\d+) bytes \(([a-z,]+)\))");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, node_re)) {
            Node n;
            n.file = path;
            n.name = plain(m[1]);
            std::string label = m[2];
            n.label = label.substr(0, label.find("\\n"));
            std::smatch b;
            if (std::regex_search(label, b, bytes_re)) {
                n.bytes = std::stol(b[1]);
                n.bounded = b[2] != "dynamic";
            }
            add_node(path, n.name, n);
        } else if (std::regex_search(line, m, edge_re)) {
            std::string from = key_of(path, plain(m[1]));
            nodes[from].calls.push_back(plain(m[2]));
        }
    }
}

void read_asm(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::regex re(R"(stack-usage:\s+(\S+)\s+(\d+)(?:\s+->\s+([^*]*))?)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, re)) continue;
        Node n;
        n.file = path;
        n.name = n.label = m[1];
        n.bytes = std::stol(m[2]);
        std::istringstream callees(m[3].str());
        for (std::string c; callees >> c;) n.calls.push_back(c);
        add_node(path, n.name, n);
    }
}

// The functions whose address the program takes: absolute relocations
// (R_386_32, R_386_16) whose value, as linked, is the start of a function.
std::set<std::string> address_taken(const std::string& elf_path, std::string& why_not)
{
    std::set<std::string> out;
    std::ifstream in(elf_path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t o) { return o + 2 <= f.size() ? uint32_t(f[o] | f[o + 1] << 8) : 0u; };
    auto u32 = [&](size_t o) { return o + 4 <= f.size() ? u16(o) | u16(o + 2) << 16 : 0u; };
    if (f.size() < 52 || std::memcmp(f.data(), "\x7F" "ELF", 4) != 0) {
        why_not = "not an ELF file";
        return out;
    }
    uint32_t shoff = u32(0x20), shentsize = u16(0x2E), shnum = u16(0x30);
    auto sh = [&](uint32_t i) { return shoff + size_t(i) * shentsize; };
    std::map<uint32_t, std::string> functions;  // start -> name
    for (uint32_t i = 0; i < shnum; ++i) {
        if (u32(sh(i) + 4) != 2) continue;  // SHT_SYMTAB
        uint32_t off = u32(sh(i) + 0x10), size = u32(sh(i) + 0x14), ent = u32(sh(i) + 0x24);
        size_t str = u32(sh(u32(sh(i) + 0x18)) + 0x10);
        for (uint32_t s = 0; ent && s + ent <= size; s += ent) {
            size_t e = off + s;
            if ((f[e + 12] & 0xF) == 2) functions[u32(e + 4)] = reinterpret_cast<const char*>(f.data() + str + u32(e));
        }
    }
    bool relocs = false;
    for (uint32_t i = 0; i < shnum; ++i) {
        if (u32(sh(i) + 4) != 9) continue;  // SHT_REL
        relocs = true;
        size_t target = sh(u32(sh(i) + 0x1C));  // the section the relocations apply to
        uint32_t t_addr = u32(target + 0x0C), t_off = u32(target + 0x10), t_size = u32(target + 0x14);
        uint32_t off = u32(sh(i) + 0x10), size = u32(sh(i) + 0x14);
        for (uint32_t r = 0; r + 8 <= size; r += 8) {
            uint32_t at = u32(off + r), type = u32(off + r + 4) & 0xFF;
            if ((type != 1 && type != 20) || at < t_addr || at - t_addr + (type == 1 ? 4 : 2) > t_size) continue;
            size_t where = t_off + (at - t_addr);
            uint32_t value = type == 1 ? u32(where) : u16(where);
            auto fn = functions.find(value);
            if (fn != functions.end()) out.insert(fn->second);
        }
    }
    if (!relocs) why_not = "no relocations in it (link with --emit-relocs)";
    return out;
}

std::vector<std::string> indirect_targets;

// The node a call from `from` to `name` reaches: the same graph's own
// function of that name first, then one defined anywhere.
const Node* resolve(const Node& from, const std::string& name)
{
    auto own = nodes.find(key_of(from.file, name));
    if (own != nodes.end() && own->second.bytes >= 0) return &own->second;
    const Node* best = nullptr;
    auto [a, b] = by_name.equal_range(name);
    for (auto it = a; it != b; ++it) {
        const Node& n = nodes[it->second];
        if (n.bytes >= 0 && (!best || n.bytes > best->bytes)) best = &n;
    }
    return best;
}

struct Depth {
    long bytes = 0;
    std::vector<const Node*> path;
};
std::map<const Node*, Depth> memo;
std::vector<const Node*> stack;

Depth deepest(const Node& n)
{
    auto done = memo.find(&n);
    if (done != memo.end()) return done->second;
    for (const Node* s : stack)
        if (s == &n) {
            std::string cycle;
            for (const Node* t : stack) cycle += t->label + " -> ";
            errors.push_back("recursion: " + cycle + n.label);
            return {};
        }
    if (!n.bounded) errors.push_back(n.label + ": a stack frame the compiler could not bound (" + n.file + ")");
    stack.push_back(&n);
    Depth best;
    auto visit = [&](const Node* callee) {
        Depth d = deepest(*callee);
        if (d.bytes > best.bytes || best.path.empty()) best = d;
    };
    for (const std::string& c : n.calls) {
        if (c == "__indirect_call") {
            if (indirect_targets.empty())
                errors.push_back(n.label + ": an indirect call, and no function of the program has its address taken");
            for (const std::string& t : indirect_targets) {
                const Node* callee = resolve(n, t);
                if (callee) visit(callee);
                else errors.push_back(t + " (address taken): no stack figure");
            }
            continue;
        }
        const Node* callee = resolve(n, c);
        if (!callee) {
            errors.push_back(n.label + " calls " + c + ", which has no stack figure");
            continue;
        }
        visit(callee);
    }
    stack.pop_back();
    Depth d{n.bytes + best.bytes, {&n}};
    d.path.insert(d.path.end(), best.path.begin(), best.path.end());
    memo[&n] = d;
    return d;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: stackcheck BUDGET ELF REPORT [--entry NAME] [--remove EXE] FILE...\n");
        return 2;
    }
    long budget = std::strtol(argv[1], nullptr, 0);
    std::string elf = argv[2], report = argv[3], entry = "_start", remove;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--entry" && i + 1 < argc) entry = argv[++i];
        else if (a == "--remove" && i + 1 < argc) remove = argv[++i];
        else if (std::filesystem::is_directory(a)) {
            for (auto& e : std::filesystem::directory_iterator(a))
                if (e.path().extension() == ".ci") read_ci(e.path().string());
        } else if (a.size() > 3 && a.compare(a.size() - 3, 3, ".ci") == 0) read_ci(a);
        else read_asm(a);
    }
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "stackcheck: %s: %s\n", elf.c_str(), why.c_str());
        std::remove(report.c_str());
        if (!remove.empty()) std::remove(remove.c_str());
        return 1;
    };
    std::string why_not;
    std::set<std::string> taken = address_taken(elf, why_not);
    if (!why_not.empty()) return fail(why_not);
    for (const std::string& t : taken)
        if (t != entry) indirect_targets.push_back(t);

    auto [a, b] = by_name.equal_range(entry);
    const Node* root = nullptr;
    for (auto it = a; it != b; ++it)
        if (nodes[it->second].bytes >= 0) root = &nodes[it->second];
    if (!root) return fail("no stack figure for the entry " + entry);
    Depth d = deepest(*root);
    if (!errors.empty()) {
        std::string all;
        for (auto& e : errors) all += "\n  " + e;
        return fail("the stack cannot be bounded:" + all);
    }

    std::ostringstream out;
    out << d.bytes << " bytes on the deepest path (budget " << budget << "):";
    for (size_t i = 0; i < d.path.size(); ++i) out << (i ? " >" : "") << ' ' << d.path[i]->label << ' ' << d.path[i]->bytes;
    out << "\n";
    if (!indirect_targets.empty()) {
        out << "indirect calls may reach:";
        for (auto& t : indirect_targets) out << ' ' << t;
        out << "\n";
    }
    out << "frames (bytes, with the return address):\n";
    std::map<std::string, long> frames;
    for (auto& [k, n] : nodes)
        if (n.bytes >= 0) frames[n.label] = std::max(frames[n.label], n.bytes);
    for (auto& [name, bytes] : frames) out << "  " << bytes << '\t' << name << "\n";
    std::ofstream(report) << out.str();
    if (d.bytes > budget) {
        std::string path;
        for (const Node* n : d.path) path += " " + n->label + " " + std::to_string(n->bytes);
        return fail("the deepest stack path takes " + std::to_string(d.bytes) + " bytes, over the budget of " +
                    std::to_string(budget) + ":" + path);
    }
    std::printf("%s: deepest stack path %ld bytes (budget %ld)\n", elf.c_str(), d.bytes, budget);
    return 0;
}
