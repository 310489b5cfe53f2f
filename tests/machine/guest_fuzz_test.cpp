// Guest-program fuzzing: random programs made of hostile pieces (stores into
// the board's window and the driver's data, wild far calls and jumps, storms
// of interrupts with random functions, long waits and loops of waits just
// under each threshold, loops that rewrite their own code, x87 code (long
// runs of it, written over the program's own code, with a handler of the
// no-coprocessor fault or without, on a PC with a coprocessor or not),
// random bytes), run
// in a busy simulated PC or in the replay of a capture, and the suite's own
// programs with bytes of their code changed, from fixed seeds, each under a
// small budget.  Every run must end
// by itself (the program's exit, or a stop by the simulated PC that says
// why), within its budget and within a bound of host time; a crash, a
// sanitizer report or an exception out of the run fails the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "harness.h"
#include "simpc/scenario.h"

namespace {

using nlohmann::json;
using Code = std::vector<uint8_t>;

constexpr int kSeeds = 6;
constexpr int kRunsPerSeed = 50;
// Each seed's runs are split between kParts tests, so that they spread over
// the cores: each draws every run of its seed, in order, and runs its part.
constexpr int kParts = 2;
constexpr uint64_t kBudget = 100'000;
constexpr double kHostSecondsPerRun = 5.0;  // generous: the sanitizer build runs slower

// A PC with every device busy: the multiuser OS, a Dovik board with traffic
// and a driver lock, the Veldrane driver, a Murlo board, files and keys.
json busy_machine()
{
    return json::parse(R"({
        "os": {},
        "dovik": {"nports": 4, "driver_lock": {"every_ms": 3, "hold_ms": 1},
                  "traffic": [{"rx_per_s": 960, "read_per_s": 900, "reader": true},
                              {"write_per_s": 10000000, "tx_per_s": 10000000, "writer": true},
                              {"rx_per_s": 40000}]},
        "veldrane": {"nports": 8, "tick_ms": 1, "receive_rate": [120, 1000000], "transmit_rate": 30},
        "murlo": {"boards": [{"slot": 0, "boot_ms": 5}]},
        "drives": {"C": {"files": {"A.TXT": "hello", "MURLO.BIN": {"hex": "4D 5A 00 01"}}}},
        "keys": [{"key": "Esc", "at_ms": 20}, {"text": "ab", "after_ms": 5}]
    })");
}

void put16(Code& c, uint16_t v)
{
    c.push_back(uint8_t(v));
    c.push_back(uint8_t(v >> 8));
}

// Pieces of hostile code.
void piece(std::mt19937& rng, Code& c)
{
    auto word = [&] { return uint16_t(rng()); };
    switch (rng() % 13) {
    case 0:
    case 1: {  // a store into the board's window (its queues above all) or the driver's data
        static const uint16_t segs[] = {0xD800, 0xD800, 0xD800, 0x0400, 0x0200, 0xB800, 0x0040, 0x0000, 0xE000};
        uint16_t seg = segs[rng() % std::size(segs)];
        uint16_t off = rng() % 2 ? uint16_t(rng() % 0x220) : word();
        c.insert(c.end(), {0xB8});
        put16(c, seg);
        c.insert(c.end(), {0x8E, 0xC0, 0x26});  // mov es, ax; es:
        if (rng() % 2) {
            c.insert(c.end(), {0xC7, 0x06});  // mov word [off], value
            put16(c, off);
            put16(c, rng() % 2 ? uint16_t(rng() % 0x48) : word());
        } else {
            c.insert(c.end(), {0xC6, 0x06});  // mov byte [off], value
            put16(c, off);
            c.push_back(uint8_t(rng()));
        }
        return;
    }
    case 2: {  // a storm: one INT with random registers, many times
        static const uint8_t vecs[] = {0x10, 0x15, 0x16, 0x21, 0xE0, 0xE0, 0x21, 0x14, 0x13, 0xF6, 0x03};
        c.push_back(0xBB);  // mov bx, ..
        put16(c, word());
        c.push_back(0xBA);  // mov dx, ..
        put16(c, rng() % 2 ? uint16_t(rng() % 64) : word());
        c.push_back(0xBE);  // mov si, count
        put16(c, uint16_t(1 + rng() % 2000));
        size_t top = c.size();
        c.push_back(0xB8);  // again: mov ax, ..
        static const uint8_t ahs[] = {0x19, 0x30, 0x36, 0x3D, 0x3E, 0x3F, 0x40, 0x42, 0x44, 0x48, 0x49, 0x4A,
                                      0x00, 0x01, 0x02, 0x86, 0x0E, 0x09, 0x12, 0x11, 0x44, 0x3D};
        c.push_back(uint8_t(rng()));
        c.push_back(rng() % 4 ? ahs[rng() % std::size(ahs)] : uint8_t(rng()));
        c.push_back(0xB9);  // mov cx, .. (the OS's function in CL)
        static const uint8_t cls[] = {0x8D, 0x9A, 0xFD, 0x00};
        c.push_back(rng() % 2 ? cls[rng() % std::size(cls)] : uint8_t(rng()));
        c.push_back(uint8_t(rng() % 4));
        c.insert(c.end(), {0xCD, vecs[rng() % std::size(vecs)]});
        c.push_back(0x4E);  // dec si
        c.push_back(0x75);  // jnz again
        c.push_back(uint8_t(int(top) - int(c.size() + 1)));
        return;
    }
    case 3: {  // a wild far call or jump
        c.push_back(rng() % 2 ? 0x9A : 0xEA);
        put16(c, word());
        static const uint16_t segs[] = {0x0000, 0xD800, 0x0400, 0xF000, 0xB800, 0x0200, 0x0300, 0x9FFF, 0xFFFF};
        put16(c, rng() % 2 ? segs[rng() % std::size(segs)] : word());
        return;
    }
    case 4: {  // a BIOS wait, up to the longest there is
        c.insert(c.end(), {0xB4, 0x86, 0xB9});
        put16(c, rng() % 2 ? 0xFFFF : uint16_t(rng() % 0x100));
        c.push_back(0xBA);
        put16(c, word());
        c.insert(c.end(), {0xCD, 0x15});
        return;
    }
    case 9: {  // a loop of waits just under a threshold (or at it), up to 2,000 of them
        c.push_back(0xBE);  // mov si, count
        put16(c, uint16_t(1 + rng() % 2000));
        size_t top = c.size();
        if (rng() % 2) {  // again: a BIOS wait of 249.9 ms, 249.999 ms, 250 ms or 1 ms
            static const uint32_t us[] = {249'900, 249'999, 250'000, 1'000};
            uint32_t t = us[rng() % std::size(us)];
            c.insert(c.end(), {0xB4, 0x86, 0xB9});
            put16(c, uint16_t(t >> 16));
            c.push_back(0xBA);
            put16(c, uint16_t(t));
            c.insert(c.end(), {0xCD, 0x15});
        } else {  // again: the OS's delay of 14 ticks (233 ms), 15 or 1
            static const uint16_t ticks[] = {14, 15, 1};
            c.insert(c.end(), {0xB1, 0x8D, 0xBA});
            put16(c, ticks[rng() % std::size(ticks)]);
            c.insert(c.end(), {0xCD, 0xE0});
        }
        c.push_back(0x4E);  // dec si
        c.push_back(0x75);  // jnz again
        c.push_back(uint8_t(int(top) - int(c.size() + 1)));
        return;
    }
    case 5:  // interrupts masked or not
        c.push_back(rng() % 2 ? 0xFA : 0xFB);
        return;
    case 6: {  // a countdown loop
        c.push_back(0xB9);
        put16(c, word());
        c.insert(c.end(), {0x49, 0x75, 0xFD});  // dec cx; jnz $-1
        return;
    }
    case 7: {  // a loop that rewrites its own code on every pass (the operand of its mov):
               // each pass translated anew, some hundreds of microseconds with the sanitizers
        c.push_back(0xB9);  // mov cx, passes
        put16(c, uint16_t(1 + rng() % 2000));
        size_t top = c.size();
        c.insert(c.end(), {0x2E, 0xFE, 0x06});  // inc byte cs:[operand]
        put16(c, uint16_t(top + 6));
        c.insert(c.end(), {0xB0, uint8_t(rng())});  // mov al, operand
        c.push_back(0xE2);                          // loop top
        c.push_back(uint8_t(int(top) - int(c.size() + 1)));
        return;
    }
    case 10:
    case 11: {  // x87 instructions, up to a long run of them (a run of 232 FCOM once brought the engine down)
        static const int runs[] = {1, 3, 40, 231, 232, 300, 600};
        int n = runs[rng() % std::size(runs)];
        bool same = rng() % 2;  // the same instruction n times, or any of them
        uint8_t op = 0, modrm = 0;
        for (int i = 0; i < n; ++i) {
            if (i == 0 || !same) {
                op = uint8_t(0xD8 + rng() % 8);
                modrm = rng() % 2 ? uint8_t(0xC0 | rng()) : uint8_t(rng());
            }
            if (rng() % 16 == 0) c.push_back(0x9B);  // wait
            if (rng() % 16 == 0) c.push_back(rng() % 2 ? 0x2E : 0x26);
            c.insert(c.end(), {op, modrm});
            uint8_t mod = modrm >> 6, rm = modrm & 7;
            if (mod == 1) c.push_back(uint8_t(rng()));
            else if (mod == 2 || (mod == 0 && rm == 6)) put16(c, word());
        }
        return;
    }
    case 12: {  // rep stosw of DC D0 pairs over the code that follows (its own), and an INT 07h handler or not
        if (rng() % 2) {  // the vector set to a handler that steps over the instruction
            // xor ax, ax; mov es, ax; mov word es:[1Ch], handler; mov es:[1Eh], cs; jmp over
            size_t at = c.size();
            c.insert(c.end(), {0x31, 0xC0, 0x8E, 0xC0, 0x26, 0xC7, 0x06, 0x1C, 0x00, 0x00, 0x00,
                               0x26, 0x8C, 0x0E, 0x1E, 0x00, 0xEB, 10});
            uint16_t handler = uint16_t(c.size());
            c[at + 9] = uint8_t(handler);
            c[at + 10] = uint8_t(handler >> 8);
            // push bp; mov bp, sp; add word [bp+2], 2; pop bp; iret
            c.insert(c.end(), {0x55, 0x89, 0xE5, 0x83, 0x46, 0x02, 0x02, 0x5D, 0xCF, 0x90});
        }
        uint16_t words = uint16_t(1 + rng() % 600);
        c.insert(c.end(), {0x0E, 0x07, 0xB8, 0xDC, 0xD0, 0xB9});  // push cs; pop es; mov ax, D0DCh; mov cx, words
        put16(c, words);
        c.push_back(0xBF);  // mov di, the first byte after the rep stosw
        put16(c, uint16_t(c.size() + 2 + 3));
        c.insert(c.end(), {0xFC, 0xF3, 0xAB});  // cld; rep stosw
        for (uint16_t i = 0; i < words; ++i) c.insert(c.end(), {0x90, 0x90});  // overwritten
        return;
    }
    default: {  // random bytes
        size_t n = 1 + rng() % 24;
        for (size_t i = 0; i < n; ++i) c.push_back(uint8_t(rng()));
        return;
    }
    }
}

Code random_program(std::mt19937& rng)
{
    Code c;
    int n = 1 + int(rng() % 12);
    for (int i = 0; i < n; ++i) piece(rng, c);
    c.insert(c.end(), {0xB8, 0x00, 0x4C, 0xCD, 0x21});  // exit
    return c;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One of the suite's programs with some bytes of its code changed.
std::vector<uint8_t> mutated_program(std::mt19937& rng, const std::vector<uint8_t>& exe)
{
    std::vector<uint8_t> f = exe;
    size_t header = size_t(f[8] | f[9] << 8) * 16;
    int n = 1 + int(rng() % 8);
    for (int i = 0; i < n && f.size() > header; ++i) {
        size_t at = header + rng() % (f.size() - header);
        f[at] = rng() % 4 ? uint8_t(rng()) : uint8_t(f[at] ^ (1u << (rng() % 8)));
    }
    return f;
}

// How a run ended, for the tally.
std::string outcome(const simpc::Machine& m)
{
    const std::string& r = m.stop_reason();
    if (m.exited()) return "exit";
    for (const char* k : {"budget", "runaway", "unimplemented", "processor fault", "halted", "waits for a key",
                          "Veldrane driver", "device events", "stopped at", "self-modifying code", "instructions translated",
                          "used the coprocessor"})
        if (r.find(k) != std::string::npos) return k;
    return "other: " + r.substr(0, 60);
}

class GuestFuzz : public ::testing::TestWithParam<int> {};

TEST_P(GuestFuzz, EveryProgramEndsByItselfInBoundedTime)
{
    const int seed = GetParam() / kParts, part = GetParam() % kParts;
    std::mt19937 rng(0x6E570000u + unsigned(seed));
    const std::vector<std::string> suite = {"dovikx", "VELDRAX", "fwload", "kvorta"};
    std::map<std::string, std::vector<uint8_t>> exes;
    for (const auto& p : suite) exes[p] = read_file(test::exe(p));
    std::map<std::string, int> tally;
    double slowest = 0;
    int slowest_run = -1;
    std::string path = test::temp_dir() + "guest_" + std::to_string(getpid()) + ".exe";
    // SIMPC_FUZZ_RUNS: the runs of each seed, for a longer fuzz by hand.
    int runs = std::getenv("SIMPC_FUZZ_RUNS") ? std::max(1, std::atoi(std::getenv("SIMPC_FUZZ_RUNS"))) : kRunsPerSeed;
    const int first = runs * part / kParts, end = runs * (part + 1) / kParts;
    for (int i = 0; i < end; ++i) {
        std::vector<uint8_t> file;
        bool replay = false;
        const std::string* mutated = nullptr;
        if (rng() % 3) {
            file = test::mz(random_program(rng));
            replay = rng() % 4 == 0;
        } else {
            mutated = &suite[rng() % suite.size()];
            file = mutated_program(rng, exes[*mutated]);
        }
        if (i < first) continue;  // the other part's run
        json sc;
        std::string what;
        if (mutated) {
            std::string own = simpc::default_scenario_path(*mutated);
            sc = own.empty() ? json::object() : simpc::load_scenario(own);
            what = "mutated " + *mutated;
        } else {
            sc = replay ? json{{"capture", test::mpsnap_capture()}} : busy_machine();
            what = replay ? "random program in a replay" : "random program";
        }
        if (rng() % 4 == 0) sc["fpu"] = true;  // a PC with a coprocessor: the x87 code runs
        sc["budget"] = kBudget;
        sc["runaway"] = kBudget / 3;
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        }
        // SIMPC_FUZZ_KEEP=DIR: each program and its scenario kept there, to run again by hand.
        if (const char* keep = std::getenv("SIMPC_FUZZ_KEEP")) {
            std::string base = std::string(keep) + "/guest_" + std::to_string(seed) + "_" + std::to_string(i);
            std::ofstream(base + ".exe", std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                                 std::streamsize(file.size()));
            std::ofstream(base + ".json") << sc.dump(1);
        }
        // The host's work is the processor time of the run, not the wall
        // time a loaded machine stretches.
        std::clock_t t0 = std::clock();
        simpc::Simulation sim(sc);
        try {
            sim.run(path);
        } catch (const simpc::ProgramError& e) {
            ++tally[std::string("refused by the loader")];
            continue;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "run " << i << " (" << what << "): an exception out of the run: " << e.what();
            continue;
        }
        double host = double(std::clock() - t0) / CLOCKS_PER_SEC;
        if (host > slowest) {
            slowest = host;
            slowest_run = i;
        }
        if (std::getenv("SIMPC_FUZZ_VERBOSE"))
            std::cout << "run " << i << " (" << what << "): " << host << " s: " << sim.machine().stop_reason() << "\n";
        const simpc::Machine& m = sim.machine();
        std::string how = outcome(m);
        ++tally[how];
        EXPECT_NE(m.stop_kind(), simpc::Machine::Stop::running) << "run " << i << " (" << what << ")";
        EXPECT_LE(m.instructions(), kBudget + 20'000) << "run " << i << " (" << what << "): " << m.stop_reason();
        EXPECT_LT(host, kHostSecondsPerRun) << "run " << i << " (" << what << "): " << m.stop_reason();
        // The devices' work follows the program's: the waits' step credit
        // and some steps an instruction besides (each wait's last steps and
        // what they bring, for waits two instructions apart).
        EXPECT_LT(m.events_run(), simpc::Machine::kStepCredit + 40 * m.instructions())
            << "run " << i << " (" << what << "): " << m.stop_reason();
        EXPECT_EQ(how.rfind("other", 0), std::string::npos) << "run " << i << " (" << what << ")";
    }
    std::remove(path.c_str());
    std::cout << "guest fuzz seed " << seed << ", runs " << first << " to " << end - 1 << ":";
    for (const auto& [k, n] : tally) std::cout << " " << k << " " << n << ";";
    std::cout << " the slowest, run " << slowest_run << ", " << slowest << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, GuestFuzz, ::testing::Range(0, kSeeds * kParts));

}  // namespace
