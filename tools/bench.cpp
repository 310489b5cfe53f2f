// simpc-bench: the figures that show how lean the programs and the simulated
// PC are, in one run.  Counts are exact (instructions executed, bytes,
// stores, prefixes); host times are what this machine took.  Run apart from
// the tests (scripts/bench.sh builds, runs this and times the suite).
//
// The figures: each program's size against its budget; dovikx's empty
// keyboard poll, its overview drawn, one port-page refresh; one pass of
// VELDRAX's port table; one plain cell written by the console's put_one;
// for each path the functions its instructions go to; the operand-size
// and address-size prefixes of the two monitors' code, by function; the
// deepest stack path of each program (the build's check, name.stack);
// the masked spans; host seconds per 10^8 instructions.
//
//   simpc-bench DOS_DIR [NAME=BUDGET ...] [--no-host-time]
//
// DOS_DIR holds the built programs with their ELF images (name.elf); each
// NAME=BUDGET is a program's file name and its size budget in bytes.
#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "simpc/machine/device.h"
#include "simpc/simulation.h"

namespace {

namespace fs = std::filesystem;

struct Symbol {
    uint32_t value = 0, size = 0;
};

// A linked DOS program (ELF32): its function symbols by mangled name, and
// its loaded bytes by address (the sections with SHF_ALLOC and contents).
struct Elf {
    std::map<std::string, Symbol> functions;
    std::map<uint32_t, std::vector<uint8_t>> sections;  // address -> contents

    // The bytes of [at, at + n), or fewer where no section holds them.
    std::vector<uint8_t> bytes(uint32_t at, uint32_t n) const
    {
        for (auto& [addr, b] : sections)
            if (at >= addr && at + n <= addr + b.size())
                return std::vector<uint8_t>(b.begin() + (at - addr), b.begin() + (at - addr + n));
        return {};
    }
};

Elf read_elf(const std::string& elf_path)
{
    Elf out;
    std::ifstream in(elf_path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t o) { return o + 2 <= f.size() ? uint32_t(f[o] | f[o + 1] << 8) : 0u; };
    auto u32 = [&](size_t o) { return o + 4 <= f.size() ? u16(o) | u16(o + 2) << 16 : 0u; };
    if (f.size() < 52 || std::memcmp(f.data(), "\x7F" "ELF", 4) != 0) return out;
    uint32_t shoff = u32(0x20), shentsize = u16(0x2E), shnum = u16(0x30);
    for (uint32_t i = 0; i < shnum; ++i) {
        size_t sh = shoff + size_t(i) * shentsize;
        uint32_t type = u32(sh + 4), flags = u32(sh + 8), addr = u32(sh + 0x0C);
        uint32_t off = u32(sh + 0x10), size = u32(sh + 0x14);
        if (type == 1 && (flags & 2) && off + size <= f.size() && addr < 0x10000)  // PROGBITS, ALLOC
            out.sections[addr] = std::vector<uint8_t>(f.begin() + off, f.begin() + off + size);
        if (type != 2) continue;  // SHT_SYMTAB
        uint32_t link = u32(sh + 0x18), ent = u32(sh + 0x24);
        size_t str = u32(shoff + size_t(link) * shentsize + 0x10);
        for (uint32_t s = 0; ent && s + ent <= size; s += ent) {
            size_t e = off + s;
            if ((f[e + 12] & 0xF) != 2) continue;  // STT_FUNC
            const char* name = reinterpret_cast<const char*>(f.data() + str + u32(e));
            out.functions[name] = Symbol{u32(e + 4), u32(e + 8)};
        }
    }
    return out;
}

std::map<std::string, Symbol> functions(const std::string& elf_path) { return read_elf(elf_path).functions; }

// Finds a function by the start of its mangled name ("_Z5kbhit").
const Symbol* find(const std::map<std::string, Symbol>& syms, const std::string& prefix)
{
    for (auto& [name, s] : syms)
        if (name.rfind(prefix, 0) == 0) return &s;
    return nullptr;
}

// Counts every instruction the program executes (countdown loops taken pass
// by pass).  Watches, given by linear addresses once the program is loaded:
// - calls: each call of a function timed from its entry to its return, with
//   AX at the entry and at the return;
// - spans: from the n-th entry of one function to the m-th entry of another
//   after it, the instructions, the video writes and the cells of the screen
//   changed, and the functions the instructions went to.
struct Probe : simpc::Device {
    struct Call {
        uint64_t instructions;
        uint16_t ax_in, ax_out;
    };
    struct Timed {
        bool inside = false;
        uint32_t ret = 0;
        uint64_t start = 0;
        uint16_t ax_in = 0;
        std::vector<Call> calls;
    };
    std::map<uint32_t, Timed> timed;  // by entry
    struct Span {
        uint32_t from = 0, to = 0;
        int from_nth = 1, to_nth = 1;  // entries counted from 1
        int seen_from = 0, seen_to = 0;
        int state = 0;                 // 0 before, 1 inside, 2 done
        uint64_t start = 0, start_writes = 0, instructions = 0, writes = 0;
        std::vector<uint8_t> screen_before;
        unsigned cells_changed = 0;
        std::map<std::string, uint64_t> by_fn;
    };
    std::vector<Span> spans;
    std::vector<std::pair<uint32_t, std::string>> fns;  // start (linear), name; sorted

    simpc::Machine* m = nullptr;
    uint64_t count = 0;

    std::vector<uint8_t> screen() const { return m->read(0xB8000, 4000); }

    static void hook(uc_engine*, uint64_t address, uint32_t, void* user)
    {
        auto* p = static_cast<Probe*>(user);
        uint32_t a = uint32_t(address);
        for (auto& [entry, t] : p->timed) {
            if (t.inside && a == t.ret) {
                t.inside = false;
                t.calls.push_back({p->count - t.start, t.ax_in, p->m->reg(simpc::R::AX)});
            }
            if (a == entry && !t.inside) {
                t.inside = true;
                t.start = p->count;
                t.ax_in = p->m->reg(simpc::R::AX);
                uint32_t sp = simpc::linear(p->m->reg(simpc::R::SS), p->m->reg(simpc::R::SP));
                t.ret = simpc::linear(p->m->reg(simpc::R::CS), p->m->read16(sp));
            }
        }
        for (auto& sp : p->spans) {
            if (sp.state == 1 && a == sp.to && ++sp.seen_to == sp.to_nth) {
                sp.state = 2;
                sp.instructions = p->count - sp.start;
                sp.writes = p->m->video_writes() - sp.start_writes;
                auto after = p->screen();
                for (size_t i = 0; i + 1 < after.size(); i += 2)
                    sp.cells_changed += after[i] != sp.screen_before[i] || after[i + 1] != sp.screen_before[i + 1];
            }
            if (sp.state == 0 && a == sp.from && ++sp.seen_from == sp.from_nth) {
                sp.state = 1;
                sp.start = p->count;
                sp.start_writes = p->m->video_writes();
                sp.screen_before = p->screen();
            }
            if (sp.state == 1) {
                auto f = std::upper_bound(p->fns.begin(), p->fns.end(), std::make_pair(a, std::string("\xFF")));
                sp.by_fn[f == p->fns.begin() ? "?" : std::prev(f)->second]++;
            }
        }
        ++p->count;
    }
    void start(simpc::Simulation& s) override
    {
        m = &s.machine();
        m->set_countdown_skip(false);
        uc_hook h;
        uc_hook_add(m->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Probe::hook), this, 1, 0);
    }
};

// What a probe watches, by offsets in the program; the linear addresses are
// set once the program is loaded (a device of its own that starts after the
// loader).
struct Watches {
    std::vector<uint32_t> timed;  // entries
    std::vector<Probe::Span> spans;  // from and to as offsets
};

Probe* watch(simpc::Simulation& sim, const std::map<std::string, Symbol>& syms, const Watches& w)
{
    auto probe = std::make_unique<Probe>();
    Probe* p = probe.get();
    sim.add_device(std::move(probe));
    struct Setup : simpc::Device {
        Probe* p;
        Watches w;
        std::map<std::string, Symbol> syms;
        void start(simpc::Simulation& s) override
        {
            uint32_t base = uint32_t(s.program().cs) * 16;
            for (uint32_t o : w.timed) p->timed[base + o];
            for (auto sp : w.spans) {
                sp.from += base;
                sp.to += base;
                p->spans.push_back(sp);
            }
            for (auto& [name, sym] : syms) p->fns.push_back({base + sym.value, name});
            std::sort(p->fns.begin(), p->fns.end());
        }
    };
    auto setup = std::make_unique<Setup>();
    setup->p = p;
    setup->w = w;
    setup->syms = syms;
    sim.add_device(std::move(setup));
    return p;
}

std::string with_commas(uint64_t v);

// "where they go: f 1,234, g 567, ..." the first six.
void print_where(const std::map<std::string, uint64_t>& by_fn)
{
    std::vector<std::pair<uint64_t, std::string>> top;
    for (auto& [name, n] : by_fn) top.push_back({n, name});
    std::sort(top.rbegin(), top.rend());
    std::printf("  where they go:");
    for (size_t i = 0; i < top.size() && i < 6; ++i)
        std::printf("%s %s %s", i ? "," : "", top[i].second.c_str(), with_commas(top[i].first).c_str());
    std::printf("\n");
}

void print_span(const char* what, const Probe::Span& sp)
{
    if (sp.state != 2) {
        std::printf("%s: not seen in this run\n", what);
        return;
    }
    std::printf("%s: %s instructions, %s video writes, %s cells changed\n", what, with_commas(sp.instructions).c_str(),
                with_commas(sp.writes).c_str(), with_commas(sp.cells_changed).c_str());
    print_where(sp.by_fn);
}

// "n (xtimes) ..." of the counts seen, the commonest first, at most four.
std::string histogram(const std::map<uint64_t, uint64_t>& h)
{
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (auto& [n, times] : h) v.push_back({times, n});
    std::sort(v.rbegin(), v.rend());
    std::string out;
    for (size_t i = 0; i < v.size() && i < 4; ++i)
        out += " " + with_commas(v[i].second) + " (x" + with_commas(v[i].first) + ")";
    return out;
}

// The programs measured are those of DOS_DIR.
std::string dos_dir;

std::string program_path(const std::string& name)
{
    for (auto& e : fs::directory_iterator(dos_dir)) {
        std::string f = e.path().filename().string();
        for (char& c : f) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (f == name + ".exe") return e.path().string();
    }
    return "";
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string with_commas(uint64_t v)
{
    std::string s = std::to_string(v);
    for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(size_t(i), ",");
    return s;
}

void sizes(const std::string& dir, int argc, char** argv)
{
    std::printf("Program sizes (bytes, against the budget):\n");
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        if (eq == std::string::npos) continue;
        std::string name = a.substr(0, eq);
        unsigned long budget = std::stoul(a.substr(eq + 1));
        fs::path p = fs::path(dir) / name;
        if (!fs::exists(p)) {
            std::printf("  %-12s %8s  budget %6s  (not built)\n", name.c_str(), "-", with_commas(budget).c_str());
            continue;
        }
        auto size = fs::file_size(p);
        std::printf("  %-12s %8s  budget %6s  %s\n", name.c_str(), with_commas(size).c_str(),
                    with_commas(budget).c_str(), size <= budget ? "ok" : "OVER");
    }
}

nlohmann::json scenario_of(const std::string& program)
{
    return simpc::load_scenario(simpc::default_scenario_path(program));
}

void dovikx_figures(const std::string& dir)
{
    auto syms = functions(dir + "/dovikx.elf");
    const Symbol* kbhit = find(syms, "_Z5kbhit");
    const Symbol* overview = find(syms, "_Z16display_overview");
    // The port page, by its refresh: from one entry of display_channel_info
    // to the next (show_channels and cdos_delay may be inlined where the
    // program is optimised as a whole).
    const Symbol* refresh = find(syms, "_Z20display_channel_info");
    if (!kbhit || !overview || !refresh) {
        std::printf("dovikx: kbhit, display_overview or display_channel_info not found in dovikx.elf\n");
        return;
    }
    // Half a second on the overview and a second on the port page: every
    // instruction is watched, so the run is slow.
    nlohmann::json sc = scenario_of("dovikx");
    sc["keys"] = {{{"key", "Space"}, {"at_ms", 5500}}, {{"key", "Esc"}, {"at_ms", 6500}}};
    simpc::Simulation sim(sc);
    Watches w;
    w.timed = {kbhit->value};
    Probe::Span drawn;  // the overview: its entry to its second poll (the first drains the keyboard)
    drawn.from = overview->value;
    drawn.to = kbhit->value;
    drawn.to_nth = 2;
    Probe::Span one;  // one refresh: the second entry of display_channel_info to the third
    one.from = one.to = refresh->value;
    one.from_nth = 2;
    w.spans = {drawn, one};
    Probe* p = watch(sim, syms, w);
    sim.run(program_path("dovikx"));

    std::map<uint64_t, uint64_t> empty;  // instructions -> polls returning 0
    for (auto& c : p->timed.begin()->second.calls)
        if (c.ax_out == 0) ++empty[c.instructions];
    std::printf("dovikx, empty keyboard poll (kbhit finding no key), instructions:%s\n", histogram(empty).c_str());
    print_span("dovikx, drawing the driver overview", p->spans[0]);
    print_span("dovikx, one port-page refresh (its tick delay and poll included)", p->spans[1]);
}

// One pass of the port table: from one poll (kbhit) to the next, the pause
// between passes included, on the first page (8 ports, blocked reasons).
void veldrax_figures(const std::string& dir)
{
    auto syms = functions(dir + "/VELDRAX.elf");
    const Symbol* kbhit = find(syms, "_Z5kbhit");
    if (!kbhit) {
        std::printf("VELDRAX: kbhit not found in VELDRAX.elf\n");
        return;
    }
    nlohmann::json sc = scenario_of("veldrax");
    sc["keys"] = {{{"key", "Space"}, {"at_ms", 3000}}, {{"key", "Esc"}, {"at_ms", 3300}}};
    simpc::Simulation sim(sc);
    Watches w;
    Probe::Span pass;  // the third poll to the fourth: the statics of the page long painted
    pass.from = pass.to = kbhit->value;
    pass.from_nth = 3;
    w.spans = {pass};
    Probe* p = watch(sim, syms, w);
    sim.run(program_path("veldrax"));
    print_span("VELDRAX, one port-table pass (8 ports, its pause and poll included)", p->spans[0]);
}

// put_one, the console's one character at the cursor, in the console test
// program's rows of putch (tests/dos/contest.cpp, case "s"): the calls with
// a character above 13, by their instructions; the commonest is the plain
// cell, the others end a row.
void put_one_figure(const std::string& dir)
{
    auto syms = functions(dir + "/contest.elf");
    const Symbol* put_one = find(syms, "_ZN12_GLOBAL__N_17put_one");
    std::string exe = dir + "/tests/contest.exe";
    if (!put_one || !fs::exists(exe)) {
        std::printf("put_one: contest.exe or its put_one not found\n");
        return;
    }
    simpc::Simulation sim(nlohmann::json::object());
    Watches w;
    w.timed = {put_one->value};
    Probe* p = watch(sim, syms, w);
    sim.run(exe, "s");
    std::map<uint64_t, uint64_t> plain;
    for (auto& c : p->timed.begin()->second.calls)
        if (uint8_t(c.ax_in) > 13) ++plain[c.instructions];
    std::printf("put_one, one character above 13 written, instructions:%s\n", histogram(plain).c_str());
}

// Instructions of each function of a program and how many carry an
// operand-size (66h) or address-size (67h) prefix: 32-bit work in 16-bit
// code.  The whole program, then the functions named (by the start of
// their mangled names), or the ten with the most prefixes.
void prefixes(const std::string& dir, const char* prog, const std::vector<std::string>& hot)
{
    Elf elf = read_elf(dir + "/" + prog + ".elf");
    csh h;
    if (cs_open(CS_ARCH_X86, CS_MODE_16, &h) != CS_ERR_OK) return;
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    struct Count {
        uint64_t insns = 0, op = 0, addr = 0;
    };
    std::map<std::string, Count> by_fn;
    Count total;
    for (auto& [name, sym] : elf.functions) {
        auto b = elf.bytes(sym.value, sym.size);
        cs_insn* insn = nullptr;
        size_t n = cs_disasm(h, b.data(), b.size(), sym.value, 0, &insn);
        Count c;
        for (size_t i = 0; i < n; ++i) {
            ++c.insns;
            c.op += insn[i].detail->x86.prefix[2] == 0x66;
            c.addr += insn[i].detail->x86.prefix[3] == 0x67;
        }
        cs_free(insn, n);
        by_fn[name] = c;
        total.insns += c.insns;
        total.op += c.op;
        total.addr += c.addr;
    }
    cs_close(&h);
    std::printf("%s: %s instructions in its functions, %s with an operand-size prefix, %s with an address-size prefix\n",
                prog, with_commas(total.insns).c_str(), with_commas(total.op).c_str(), with_commas(total.addr).c_str());
    std::vector<std::pair<std::string, Count>> shown;
    for (auto& [name, c] : by_fn) {
        bool named = false;
        for (auto& hname : hot) named |= name.rfind(hname, 0) == 0;
        if (named) shown.push_back({name, c});
    }
    std::printf("  (operand-size / address-size / instructions)");
    for (size_t i = 0; i < shown.size(); ++i)
        std::printf("%s %s %s/%s/%s", i ? "," : "", shown[i].first.c_str(), with_commas(shown[i].second.op).c_str(),
                    with_commas(shown[i].second.addr).c_str(), with_commas(shown[i].second.insns).c_str());
    std::printf("\n");
}

// The deepest stack path of each program, as the build checked it (the
// first line of name.stack beside the program).
void stacks(const std::string& dir)
{
    std::printf("Deepest stack paths (the build's check):\n");
    for (const char* prog : {"kvorta", "fwload", "dovikx", "VELDRAX"}) {
        std::ifstream in(dir + "/" + prog + ".stack");
        std::string line;
        if (!std::getline(in, line)) line = "(no " + std::string(prog) + ".stack)";
        std::printf("  %-8s %s\n", prog, line.c_str());
    }
}

void masked_spans()
{
    std::printf("Masked spans (instructions with interrupts disabled), default scenarios:\n");
    for (const char* prog : {"kvorta", "fwload", "dovikx", "veldrax"}) {
        std::string path = program_path(prog);
        if (path.empty() || !fs::exists(simpc::default_scenario_path(prog))) continue;
        simpc::Simulation sim(scenario_of(prog));
        sim.machine().track_masked_spans(true);
        sim.run(path);
        std::map<std::string, uint64_t> groups;  // "length: calls" -> spans
        for (auto& s : sim.machine().masked_spans()) {
            std::string k = with_commas(s.length_instructions);
            for (auto& c : s.calls) k += " [" + c + "]";
            ++groups[k];
        }
        std::printf("  %-8s %zu span(s)", prog, sim.machine().masked_spans().size());
        for (auto& [k, n] : groups) std::printf("; %s instructions x%llu", k.c_str(), (unsigned long long)n);
        std::printf("\n");
    }
}

// Host seconds per 10^8 instructions of a run.
void speed(const char* what, const char* prog, nlohmann::json sc, bool skip)
{
    simpc::Simulation sim(std::move(sc));
    sim.machine().set_countdown_skip(skip);
    sim.machine().set_tracing(false);
    auto t = std::chrono::steady_clock::now();
    sim.run(program_path(prog));
    double s = seconds_since(t);
    uint64_t n = sim.machine().instructions();
    std::printf("  %-44s %14s instructions in %7.3f s: %7.3f s per 10^8\n", what, with_commas(n).c_str(), s,
                n ? s * 1e8 / double(n) : 0.0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: simpc-bench DOS_DIR [NAME=BUDGET ...]\n");
        return 2;
    }
    std::string dir = argv[1];
    dos_dir = dir;
    try {
        sizes(dir, argc, argv);
        dovikx_figures(dir);
        veldrax_figures(dir);
        put_one_figure(dir);
        // The functions of the hot paths: the poll, the refreshes, the console's cells.
        std::vector<std::string> hot = {"_Z5kbhit", "_Z20display_channel_info", "_Z13display_ports",
                                        "_ZN12_GLOBAL__N_17put_one", "_ZN12_GLOBAL__N_17put_run",
                                        "_ZN12_GLOBAL__N_19put_plain", "_ZN12_GLOBAL__N_18put_fill",
                                        "_Z9cell_", "_Z8cell_", "_Z10cell_", "_Z11cell_", "_Z12cell_",
                                        "_Z9hex_field", "_Z9dec_field", "_Z9draw_text",
                                        "_ZN12_GLOBAL__N_16hex_at", "_ZN12_GLOBAL__N_17last_at", "_Z8field_at",
                                        "main"};
        prefixes(dir, "dovikx", hot);
        prefixes(dir, "VELDRAX", hot);
        stacks(dir);
        masked_spans();
        bool host_time = true;
        for (int i = 2; i < argc; ++i) host_time &= std::string(argv[i]) != "--no-host-time";
        if (!host_time) return 0;
        std::printf("Host time of the simulated PC:\n");
        // Poll-heavy: dovikx waiting for a key on its overview for 30 s of virtual time.
        nlohmann::json poll = scenario_of("dovikx");
        poll["keys"] = {{{"key", "Esc"}, {"at_ms", 35000}}};
        speed("dovikx, polling the keyboard (poll-heavy)", "dovikx", poll, true);
        // The port page of the default machine with its traffic, from 7 s:
        // a virtual minute of it, then Esc.
        nlohmann::json page = scenario_of("dovikx");
        page["keys"] = {{{"key", "Space"}, {"at_ms", 7000}}, {{"key", "Esc"}, {"at_ms", 67000}}};
        page["budget"] = 4'000'000'000ull;
        speed("dovikx, a virtual minute of the port page", "dovikx", page, true);
        speed("VELDRAX, its default run", "veldrax", scenario_of("veldrax"), true);
        speed("fwload, two boards (busy-wait)", "fwload", scenario_of("fwload"), true);
        speed("fwload, two boards, countdowns pass by pass", "fwload", scenario_of("fwload"), false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simpc-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
