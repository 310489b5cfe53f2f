// simpc-bench: the figures that show how lean the programs and the simulated
// PC are, in one run.  Counts are exact (instructions executed, bytes,
// stores); host times are what this machine took.  Run apart from the
// tests (scripts/bench.sh builds, runs this and times the suite).
//
//   simpc-bench DOS_DIR [NAME=BUDGET ...]
//
// DOS_DIR holds the built programs with their ELF images (name.elf); each
// NAME=BUDGET is a program's file name and its size budget in bytes.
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

// Function symbols of a linked DOS program (ELF32), by mangled name.
std::map<std::string, Symbol> functions(const std::string& elf_path)
{
    std::map<std::string, Symbol> out;
    std::ifstream in(elf_path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t o) { return o + 2 <= f.size() ? uint32_t(f[o] | f[o + 1] << 8) : 0u; };
    auto u32 = [&](size_t o) { return o + 4 <= f.size() ? u16(o) | u16(o + 2) << 16 : 0u; };
    if (f.size() < 52 || std::memcmp(f.data(), "\x7F" "ELF", 4) != 0) return out;
    uint32_t shoff = u32(0x20), shentsize = u16(0x2E), shnum = u16(0x30);
    for (uint32_t i = 0; i < shnum; ++i) {
        size_t sh = shoff + size_t(i) * shentsize;
        if (u32(sh + 4) != 2) continue;  // SHT_SYMTAB
        uint32_t off = u32(sh + 0x10), size = u32(sh + 0x14), link = u32(sh + 0x18), ent = u32(sh + 0x24);
        size_t str = u32(shoff + size_t(link) * shentsize + 0x10);
        for (uint32_t s = 0; ent && s + ent <= size; s += ent) {
            size_t e = off + s;
            if ((f[e + 12] & 0xF) != 2) continue;  // STT_FUNC
            const char* name = reinterpret_cast<const char*>(f.data() + str + u32(e));
            out[name] = Symbol{u32(e + 4), u32(e + 8)};
        }
    }
    return out;
}

// Finds a function by the start of its mangled name ("_Z5kbhit").
const Symbol* find(const std::map<std::string, Symbol>& syms, const std::string& prefix)
{
    for (auto& [name, s] : syms)
        if (name.rfind(prefix, 0) == 0) return &s;
    return nullptr;
}

// Counts every instruction the program executes (countdown loops taken pass
// by pass) and notes, at the entries of the functions watched, the count and
// the video writes; the instructions of each call of one function up to its
// return are counted apart, with the result it returned in AX.
struct Probe : simpc::Device {
    struct Entry {
        uint64_t instructions, video_writes;
    };
    std::map<uint32_t, std::vector<Entry>> entries;  // by linear address
    uint32_t called = 0;                              // the function whose calls are measured
    struct Call {
        uint64_t instructions;
        uint16_t ax;
    };
    std::vector<Call> calls;

    // Instructions by function while the overview is drawn: from the entry
    // of `open_at` to the second entry of `called` after it.
    uint32_t open_at = 0;
    int window = -1;  // -1 before, 0.. polls seen inside, closed at 2
    std::vector<std::pair<uint32_t, std::string>> fns;  // start (linear), name; sorted
    std::map<std::string, uint64_t> by_fn;

    simpc::Machine* m = nullptr;
    uint64_t count = 0;
    bool inside = false;
    uint32_t ret = 0;
    uint64_t call_start = 0;

    static void hook(uc_engine*, uint64_t address, uint32_t, void* user)
    {
        auto* p = static_cast<Probe*>(user);
        uint32_t a = uint32_t(address);
        if (p->inside && a == p->ret) {
            p->inside = false;
            p->calls.push_back({p->count - p->call_start, p->m->reg(simpc::R::AX)});
        }
        auto it = p->entries.find(a);
        if (it != p->entries.end()) it->second.push_back({p->count, p->m->video_writes()});
        if (a == p->open_at && p->window < 0) p->window = 0;
        if (a == p->called && p->window >= 0 && p->window < 2) ++p->window;
        if (p->window >= 0 && p->window < 2) {
            auto f = std::upper_bound(p->fns.begin(), p->fns.end(), std::make_pair(a, std::string("\xFF")));
            p->by_fn[f == p->fns.begin() ? "?" : std::prev(f)->second]++;
        }
        if (a == p->called && !p->inside) {
            p->inside = true;
            p->call_start = p->count;
            uint32_t sp = simpc::linear(p->m->reg(simpc::R::SS), p->m->reg(simpc::R::SP));
            p->ret = simpc::linear(p->m->reg(simpc::R::CS), p->m->read16(sp));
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
    // The port page, by its refresh: one entry of display_channel_info a
    // refresh (show_channels and cdos_delay may be inlined where the
    // program is optimised as a whole).
    const Symbol* tick = find(syms, "_Z20display_channel_info");
    const Symbol* channels = tick;
    if (!kbhit || !overview) {
        std::printf("dovikx: kbhit or display_overview not found in dovikx.elf\n");
        return;
    }
    // Half a second on the overview (and, when there is one, a second on
    // the port page): every instruction is watched, so the run is slow.
    nlohmann::json sc = scenario_of("dovikx");
    sc["keys"] = {{{"key", "Esc"}, {"at_ms", 5500}}};
    if (channels) sc["keys"] = {{{"key", "Space"}, {"at_ms", 5500}}, {{"key", "Esc"}, {"at_ms", 6500}}};
    simpc::Simulation sim(sc);
    auto probe = std::make_unique<Probe>();
    Probe* p = probe.get();
    sim.add_device(std::move(probe));
    uint32_t base = 0;
    // The load segment is known once the program is loaded: the addresses
    // are set up in a device of their own that starts after the loader.
    struct Setup : simpc::Device {
        Probe* p;
        std::vector<uint32_t> offs;
        uint32_t called;
        uint32_t* base;
        std::map<std::string, Symbol> syms;
        uint32_t open_at;
        void start(simpc::Simulation& s) override
        {
            *base = uint32_t(s.program().cs) * 16;
            for (uint32_t o : offs) p->entries[*base + o];
            p->called = *base + called;
            p->open_at = *base + open_at;
            for (auto& [name, sym] : syms) p->fns.push_back({*base + sym.value, name});
            std::sort(p->fns.begin(), p->fns.end());
        }
    };
    auto setup = std::make_unique<Setup>();
    setup->p = p;
    setup->offs = {overview->value, kbhit->value};
    if (tick) setup->offs.push_back(tick->value);
    setup->called = kbhit->value;
    setup->syms = syms;
    setup->open_at = overview->value;
    setup->base = &base;
    sim.add_device(std::move(setup));
    sim.run(program_path("dovikx"));

    // Empty polls: kbhit returning 0.
    std::map<uint64_t, uint64_t> empty;  // instructions -> polls
    for (auto& c : p->calls)
        if (c.ax == 0) ++empty[c.instructions];
    std::printf("dovikx, empty keyboard poll (kbhit finding no key), instructions:");
    for (auto& [n, times] : empty) std::printf(" %llu (x%llu)", (unsigned long long)n, (unsigned long long)times);
    std::printf("\n");

    // The overview: from its entry to its second poll (the first drains the
    // keyboard, the second waits with the overview drawn).
    auto& at_overview = p->entries[base + overview->value];
    auto& at_poll = p->entries[base + kbhit->value];
    if (!at_overview.empty()) {
        std::vector<Probe::Entry> after;
        for (auto& e : at_poll)
            if (e.instructions > at_overview[0].instructions) after.push_back(e);
        if (after.size() >= 2)
            std::printf("dovikx, drawing the driver overview: %s instructions, %s video writes\n",
                        with_commas(after[1].instructions - at_overview[0].instructions).c_str(),
                        with_commas(after[1].video_writes - at_overview[0].video_writes).c_str());
    }
    std::vector<std::pair<uint64_t, std::string>> top;
    for (auto& [name, n] : p->by_fn) top.push_back({n, name});
    std::sort(top.rbegin(), top.rend());
    std::printf("  where they go:");
    for (size_t i = 0; i < top.size() && i < 6; ++i)
        std::printf("%s %s %s", i ? "," : "", top[i].second.c_str(), with_commas(top[i].first).c_str());
    std::printf("\n");
    if (channels && tick) {
        auto& at_tick = p->entries[base + tick->value];
        if (at_tick.size() >= 3)
            std::printf("dovikx, one port-page refresh (its tick delay and poll included): %s instructions, %s video writes\n",
                        with_commas(at_tick[2].instructions - at_tick[1].instructions).c_str(),
                        with_commas(at_tick[2].video_writes - at_tick[1].video_writes).c_str());
        else
            std::printf("dovikx, one port-page refresh: fewer than three refreshes seen\n");
    } else {
        std::printf("dovikx, one port-page refresh: no port page in this build\n");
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
        masked_spans();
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
