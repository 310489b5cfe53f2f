// Host work bounded by the program's own progress, whatever it writes and
// whatever the scenario holds: the board's rings walked at most once round,
// long waits and fast traffic in bounded steps, the loader's sizes in 32
// bits, the scenario's nesting checked in one pass, DOS's handle table, the
// trace a ring, and the command line's limits and drives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include "harness.h"
#include "simpc/devices/dovik.h"
#include "simpc/devices/veldrane.h"
#include "simpc_run.h"

namespace {

using nlohmann::json;
using Code = std::vector<uint8_t>;

uint8_t lo(uint16_t v) { return uint8_t(v); }
uint8_t hi(uint16_t v) { return uint8_t(v >> 8); }

// mov word [seg:off], value
Code store(uint16_t seg, uint16_t off, uint16_t value)
{
    return {0xB8, lo(seg), hi(seg), 0x8E, 0xC0, 0x26, 0xC7, 0x06, lo(off), hi(off), lo(value), hi(value)};
}
// INT 15h AH=86h: a wait of us microseconds.
Code bios_wait(uint32_t us)
{
    return {0xB4, 0x86, 0xB9, lo(uint16_t(us >> 16)), hi(uint16_t(us >> 16)), 0xBA, lo(uint16_t(us)), hi(uint16_t(us)),
            0xCD, 0x15};
}
const Code kExit = {0xB8, 0x00, 0x4C, 0xCD, 0x21};

Code operator+(Code a, const Code& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::unique_ptr<simpc::Simulation> run_code(const Code& code, json scenario)
{
    std::string path = test::write_temp(test::mz(code), ("bounds_" + std::to_string(getpid()) + ".exe").c_str());
    auto sim = std::make_unique<simpc::Simulation>(std::move(scenario));
    sim->run(path);
    return sim;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time since t0 (std::clock()): the host's work, which a loaded
// machine does not stretch as it does wall time.
double cpu_seconds_since(std::clock_t t0) { return double(std::clock() - t0) / CLOCKS_PER_SEC; }

size_t trace_count(const simpc::Machine& m, const std::string& text)
{
    size_t n = 0;
    for (const auto& e : m.trace_log()) n += e.text.find(text) != std::string::npos;
    return n;
}

// --- the board's master output queue ------------------------------------

struct MasterCase {
    const char* name;
    uint16_t at, value;  // a word the program writes into the board window
    uint16_t at2 = 0x0E, value2 = 0;  // and a second one after it (the tail, by default 0)
};
void PrintTo(const MasterCase& c, std::ostream* os) { *os << c.name; }

class UnusableMasterQueue : public ::testing::TestWithParam<MasterCase> {};

// A store that leaves the master output queue in a state the board cannot
// use (the board's head moves by 4 within the ring): no request is taken,
// each look is counted as a fault, the trace names it once, and the run
// ends by itself at once (it used to loop for ever, growing without limit).
TEST_P(UnusableMasterQueue, IsLeftAloneAndCounted)
{
    const MasterCase& c = GetParam();
    auto t0 = std::chrono::steady_clock::now();
    Code code = store(0xD800, c.at, c.value);
    if (c.value2) code = code + store(0xD800, c.at2, c.value2);
    auto sim = run_code(code + bios_wait(100'000) + kExit, {{"dovik", json::object()}});
    EXPECT_LT(seconds_since(t0), 5.0);
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    auto* d = sim->device<simpc::DovikDriver>();
    EXPECT_EQ(d->requests_taken(), 0u);
    EXPECT_GE(d->master_faults(), 90u);  // a look every millisecond for 100 ms
    EXPECT_EQ(trace_count(sim->machine(), "master output queue unusable"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Bounds, UnusableMasterQueue,
                         ::testing::Values(MasterCase{"odd_tail", 0x0E, 0x0001}, MasterCase{"tail_at_size", 0x0E, 0x0040},
                                           MasterCase{"tail_past_ring", 0x0E, 0x0044}, MasterCase{"tail_ffff", 0x0E, 0xFFFF},
                                           MasterCase{"head_odd", 0x0C, 0x0003},
                                           MasterCase{"size_odd", 0x0A, 0x003F, 0x0E, 0x0004},
                                           MasterCase{"size_zero", 0x0A, 0x0000, 0x0E, 0x0004}),
                         [](const ::testing::TestParamInfo<MasterCase>& i) { return std::string(i.param.name); });

// A full ring (tail one slot behind head): the board takes each of its 15
// requests once, in one look, and answers each; nothing more.
TEST(Bounds, AFullMasterQueueIsTakenOnceRound)
{
    auto sim = run_code(store(0xD800, 0x0E, 0x003C) + bios_wait(100'000) + kExit, {{"dovik", json::object()}});
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    auto* d = sim->device<simpc::DovikDriver>();
    EXPECT_EQ(d->requests_taken(), 15u);
    EXPECT_EQ(d->master_faults(), 0u);
    EXPECT_EQ(trace_count(sim->machine(), "Dovik board: reply"), 15u);
}

// A channel ring's tail written past its size: the board takes it modulo
// the size, and the bytes it receives go on from there.
TEST(Bounds, AChannelTailPastItsRingIsTakenModuloTheSize)
{
    json sc = {{"dovik", {{"nports", 1}, {"input_size", 1024}, {"traffic", {{{"rx_per_s", 1000}}}}}}};
    auto sim = run_code(store(0xD800, 16 + 6, 1024 + 10) + bios_wait(100'000) + kExit, sc);
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    uint16_t tail = sim->machine().read16(0xD8000 + 16 + 6);
    // 1034 is 10 in a ring of 1024; some 100 bytes came after it.
    EXPECT_GE(tail, 105);
    EXPECT_LE(tail, 110);
}

// --- waits and traffic --------------------------------------------------

json busy_machine()
{
    return {{"os", json::object()},
            {"veldrane", {{"nports", 8}, {"tick_ms", 1}, {"receive_rate", {120, 960, 0, 30, 1'000'000}},
                          {"transmit_rate", {7, 1'000'000, 3}}}},
            {"dovik", {{"nports", 4},
                       {"driver_lock", {{"every_ms", 1}, {"hold_ms", 0}}},
                       {"traffic", {{{"rx_per_s", 960}, {"read_per_s", 900}, {"reader", true}},
                                    {{"write_per_s", 10'000'000}, {"tx_per_s", 10'000'000}, {"writer", true}},
                                    {{"rx_per_s", 9000}}}}}}};
}

// The longest BIOS wait there is (71 minutes) with busy devices costs the
// host a bounded amount of work; the tick count at its end is the BIOS's.
TEST(Bounds, TheLongestBiosWaitWithBusyDevicesIsCheap)
{
    auto t0 = std::chrono::steady_clock::now();
    auto sim = run_code(bios_wait(0xFFFFFFFF) + kExit, busy_machine());
    EXPECT_LT(seconds_since(t0), 10.0);  // it took over 100 s
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    long double end_ns = sim->machine().now_ns();
    uint32_t ticks = sim->machine().read32(0x46C);
    // IRQ 0 comes 1193182 / 65536 times a second.
    EXPECT_NEAR(double(ticks), double(std::floor(end_ns * 1193182.0L / 65536.0L / 1e9L)), 1.0);
    EXPECT_GT(ticks, 78'000u);
}

// One long wait and the same time in short waits leave the counters of the
// Veldrane driver and the tick count the same.
TEST(Bounds, ALongWaitCountsAsTheSameTimeInShortWaits)
{
    // mov si, 100; again: (a wait of 0.2 s); dec si; jnz again; exit
    Code short_waits = Code{0xBE, 100, 0} + bios_wait(200'000) + Code{0x4E, 0x75, 0xF3} + kExit;
    auto a = run_code(bios_wait(20'000'000) + kExit, busy_machine());
    auto b = run_code(short_waits, busy_machine());
    ASSERT_TRUE(a->machine().exited());
    ASSERT_TRUE(b->machine().exited());
    EXPECT_EQ(a->machine().read32(0x46C), b->machine().read32(0x46C));
    auto* va = a->device<simpc::VeldraneDriver>();
    auto* vb = b->device<simpc::VeldraneDriver>();
    for (int p = 0; p < 5; ++p) {
        using V = simpc::VeldraneDriver;
        EXPECT_EQ(va->word(va->counter_offset(p, V::kReceiveCounter)), vb->word(vb->counter_offset(p, V::kReceiveCounter)))
            << "port " << p;
        EXPECT_EQ(va->word(va->counter_offset(p, V::kTransmitCounter)), vb->word(vb->counter_offset(p, V::kTransmitCounter)))
            << "port " << p;
        EXPECT_EQ(va->byte(va->counter_offset(p, V::kRChar)), vb->byte(vb->counter_offset(p, V::kRChar))) << "port " << p;
    }
    // 120 bytes a second for 20 s on port 0.
    EXPECT_EQ(va->word(va->counter_offset(0, simpc::VeldraneDriver::kReceiveCounter)), 2400);
}

// A stream faster than a byte at a time moves the bytes due at each step:
// 40,000 bytes a second into a ring that holds them all arrive in full.
TEST(Bounds, AFastStreamMovesEveryByteDue)
{
    json sc = {{"dovik", {{"nports", 1}, {"input_size", 60000}, {"output_size", 16},
                          {"traffic", {{{"rx_per_s", 40000}, {"rx_data", "abc"}}}}}},
               {"stop_at_ms", 1000}};
    // mov si, 6; again: (a wait of 0.2 s); dec si; jnz again; jmp $ (stopped in the fifth wait)
    auto sim = run_code(Code{0xBE, 6, 0} + bios_wait(200'000) + Code{0x4E, 0x75, 0xF3, 0xEB, 0xFE}, sc);
    uint16_t tail = sim->machine().read16(0xD8000 + 16 + 6);
    EXPECT_GE(tail, 39'950);
    EXPECT_LE(tail, 40'000);
    // The bytes are the text's, in order, wherever a step began.
    uint32_t ring = 0xD8000 + sim->machine().read16(0xD8000 + 16);
    for (uint32_t i = 0; i < tail; i += 997) EXPECT_EQ(sim->machine().read8(ring + i), "abc"[i % 3]) << i;
}

// Traffic at the highest rate the schema takes, on every stream of four
// ports, for 9 s of virtual time: the host's work follows the steps.
TEST(Bounds, TrafficAtTheHighestRateIsCheap)
{
    json t = {{"rx_per_s", 10'000'000}, {"read_per_s", 10'000'000}, {"write_per_s", 10'000'000},
              {"tx_per_s", 10'000'000}, {"reader", true}, {"writer", true}};
    json sc = {{"dovik", {{"nports", 4}, {"traffic", {t, t, t, t}}}}, {"stop_at_ms", 9000}};
    auto t0 = std::chrono::steady_clock::now();
    auto sim = run_code(bios_wait(55'000) + Code{0xEB, 0xF4}, sc);  // again: wait; jmp again
    EXPECT_LT(seconds_since(t0), 10.0);  // it took 55 s
    EXPECT_EQ(sim->machine().stop_kind(), simpc::Machine::Stop::until);
}

// INT E0h CL=8Dh: the OS's delay of DX ticks (60 a second).
Code tick_delay(uint16_t ticks) { return {0xB1, 0x8D, 0xBA, lo(ticks), hi(ticks), 0xCD, 0xE0}; }

struct WaitLoop {
    const char* name;
    Code wait;
    bool replay;  // in a replayed capture, else in the busy machine
};
void PrintTo(const WaitLoop& w, std::ostream* os) { *os << w.name; }

class WaitLoops : public ::testing::TestWithParam<WaitLoop> {};

// A program that only waits, one wait after the other, for 10,000
// instructions: whatever the length of its waits (just under the long-wait
// threshold above all), the host's work follows the instructions.  A loop of
// 249.9 ms waits ran some 16,000 device events a wait, 40 million in all
// (26 s); a replay's board looked every millisecond of a 71-minute wait.
TEST_P(WaitLoops, CostHostWorkBoundedByTheInstructions)
{
    const WaitLoop& w = GetParam();
    json sc = busy_machine();
    sc["dovik"]["traffic"].push_back({{"rx_per_s", 20'000}, {"read_per_s", 20'000}, {"reader", true}});
    if (w.replay) {
        ASSERT_FALSE(test::mpsnap_capture().empty());
        sc = {{"capture", test::mpsnap_capture()}};
    }
    sc["budget"] = 10'000;
    Code loop = w.wait + Code{0xEB, uint8_t(-int(w.wait.size()) - 2)};  // again: wait; jmp again
    std::clock_t t0 = std::clock();
    auto sim = run_code(loop, sc);
    double host = cpu_seconds_since(t0);
    const simpc::Machine& m = sim->machine();
    EXPECT_NE(m.stop_reason().find("budget"), std::string::npos) << m.stop_reason();
    EXPECT_LT(m.events_run(), 1'000'000u);
    EXPECT_LT(host, 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, WaitLoops,
    ::testing::Values(WaitLoop{"bios_1ms", bios_wait(1'000), false}, WaitLoop{"bios_10ms", bios_wait(10'000), false},
                      WaitLoop{"bios_249_9ms", bios_wait(249'900), false},
                      WaitLoop{"bios_just_under_250ms", bios_wait(249'999), false},
                      WaitLoop{"bios_250ms", bios_wait(250'000), false}, WaitLoop{"bios_1s", bios_wait(1'000'000), false},
                      WaitLoop{"bios_71min", bios_wait(0xFFFFFFFF), false},
                      WaitLoop{"ticks_14_just_under", tick_delay(14), false}, WaitLoop{"ticks_15", tick_delay(15), false},
                      WaitLoop{"ticks_65535", tick_delay(0xFFFF), false},
                      WaitLoop{"replay_bios_249_9ms", bios_wait(249'900), true},
                      WaitLoop{"replay_bios_71min", bios_wait(0xFFFFFFFF), true},
                      WaitLoop{"replay_ticks_14", tick_delay(14), true}),
    [](const ::testing::TestParamInfo<WaitLoop>& i) { return std::string(i.param.name); });

// Ten of the longest BIOS waits in a replayed capture: the replay's look at
// the board's queue steps as the other periodic devices do (it took 25 s).
TEST(Bounds, LongWaitsInAReplayAreCheap)
{
    ASSERT_FALSE(test::mpsnap_capture().empty());
    // mov si, 10; again: (a wait of 71 minutes); dec si; jnz again; exit
    Code code = Code{0xBE, 10, 0} + bios_wait(0xFFFFFFFF) + Code{0x4E, 0x75, 0xF3} + kExit;
    std::clock_t t0 = std::clock();
    auto sim = run_code(code, {{"capture", test::mpsnap_capture()}});
    EXPECT_LT(cpu_seconds_since(t0), 5.0);
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    EXPECT_GT(sim->machine().now_ns(), 42'949'000'000'000u);
    EXPECT_LT(sim->machine().events_run(), 10'000u);
}

// --- the loader -------------------------------------------------------

// Sizes in 32 bits: DOS gives the program 38,912 paragraphs from the PSP
// on; an image that needs one more is refused with the sizes, however
// large (1 MB and more used to wrap and fill the host's memory).
TEST(Bounds, TheLoaderRefusesAnImageLargerThanTheMemory)
{
    for (size_t image : {size_t(622080), size_t(622081), size_t(1) << 20, (size_t(1) << 20) + 4096}) {
        Code code = kExit;
        code.resize(image, 0x90);
        std::string path = test::write_temp(test::mz(code), "big.exe");
        simpc::Simulation sim(json::object());
        if (image == 622080) {  // 38,880 paragraphs, the minimum allocation and the PSP: exactly what there is
            sim.run(path);
            EXPECT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
            continue;
        }
        try {
            sim.run(path);
            ADD_FAILURE() << image << " bytes loaded";
        } catch (const simpc::ProgramError& e) {
            std::string why = e.what();
            EXPECT_NE(why.find(std::to_string(image) + " bytes of image"), std::string::npos) << why;
            EXPECT_NE(why.find("DOS has 38912 paragraphs"), std::string::npos) << why;
        }
    }
}

TEST(Bounds, SimpcEndsOnAnImageTooLargeWith126)
{
    Code code = kExit;
    code.resize((size_t(1) << 20) + 4096, 0x90);
    auto r = test::simpc({test::write_temp(test::mz(code), "big.exe")});
    EXPECT_EQ(r.code, 126);
    EXPECT_NE(r.err.find("1052672 bytes of image"), std::string::npos) << r.err;
}

// --- the scenario's nesting --------------------------------------------

TEST(Bounds, NestingIsCheckedInOnePass)
{
    std::string many = "{\"comment\": [";
    for (int i = 0; i < 1'000'000; ++i) many += i ? ",{}" : "{}";
    many += "]}";
    auto t0 = std::chrono::steady_clock::now();
    try {
        simpc::load_scenario(test::write_text(many, "many.json"));
        ADD_FAILURE() << "taken";
    } catch (const simpc::ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("comment: expected a string"), std::string::npos) << e.what();
    }
    // It took over 290 s when each bracket rescanned the text; one pass takes
    // 1.7 s plainly and 5 s under the sanitizers (up to 15 s on a loaded
    // machine), most of it the parser's.
    EXPECT_LT(seconds_since(t0), 60.0);

    // Brackets in strings and comments are not nesting.
    std::string deep(40, '[');
    EXPECT_FALSE(simpc::nested_deeper_than("{\"comment\": \"" + deep + "\\\"" + deep + "\"}", 32));
    EXPECT_FALSE(simpc::nested_deeper_than("// " + deep + "\n/* " + deep + " **/ {}", 32));
    EXPECT_FALSE(simpc::nested_deeper_than(std::string(32, '[') + std::string(32, ']'), 32));
    EXPECT_TRUE(simpc::nested_deeper_than(std::string(33, '[') + std::string(33, ']'), 32));
    EXPECT_TRUE(simpc::nested_deeper_than("[" + std::string(20, '{') + "\"a\":" + std::string(12, '['), 32));
}

// --- DOS's handle table ------------------------------------------------

// Opens C:\A.TXT until DOS refuses; ends with the number opened, or FFh
// when the refusal is not error 4 (too many open files).
const Code kOpenUntilRefused = {0x0E, 0x1F, 0x31, 0xF6,  // push cs; pop ds; xor si, si
                                0xB8, 0x00, 0x3D, 0xBA, 33, 0x00, 0xCD, 0x21,  // again: open DS:33
                                0x72, 0x03, 0x46, 0xEB, 0xF3,  // jc refused; inc si; jmp again
                                0x83, 0xF8, 0x04, 0x75, 0x06,  // refused: cmp ax, 4; jne other
                                0x89, 0xF0, 0xB4, 0x4C, 0xCD, 0x21,  // exit with the count
                                0xB8, 0xFF, 0x4C, 0xCD, 0x21,  // other: exit FFh
                                'A', '.', 'T', 'X', 'T', 0};

TEST(Bounds, DosHasAHandleTable)
{
    struct Case {
        json files;
        int opened;
    };
    for (const Case& c : {Case{nullptr, 15}, Case{5, 0}, Case{8, 3}, Case{255, 250}}) {
        json sc = {{"drives", {{"C", {{"files", {{"A.TXT", "x"}}}}}}}};
        if (!c.files.is_null()) sc["dos"] = {{"files", c.files}};
        auto t0 = std::chrono::steady_clock::now();
        auto sim = run_code(kOpenUntilRefused, sc);
        EXPECT_LT(seconds_since(t0), 5.0);
        ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
        EXPECT_EQ(sim->machine().exit_code(), c.opened) << c.files;
        EXPECT_EQ(trace_count(sim->machine(), "too many open files"), 1u);
    }
}

// A closed handle is free again: open, close, open gives the same handle.
TEST(Bounds, AClosedHandleIsTakenAgain)
{
    Code c = {0x0E, 0x1F,                                   // push cs; pop ds
              0xB8, 0x00, 0x3D, 0xBA, 29, 0x00, 0xCD, 0x21,  // open
              0x89, 0xC3, 0xB4, 0x3E, 0xCD, 0x21,           // mov bx, ax; close
              0xB8, 0x00, 0x3D, 0xCD, 0x21,                 // open again
              0xB4, 0x4C, 0xCD, 0x21,                       // exit with AL = the handle
              0x90, 0x90, 0x90, 0x90,                       // (name at 29)
              'A', '.', 'T', 'X', 'T', 0};
    auto sim = run_code(c, {{"drives", {{"C", {{"files", {{"A.TXT", "x"}}}}}}}, {"dos", {{"files", 6}}}});
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    EXPECT_EQ(sim->machine().exit_code(), 5);
}

// --- the trace ----------------------------------------------------------

// The trace keeps its last entries: 262,144 DOS calls leave a full ring,
// the earlier entries counted, and the end of the run in it.
TEST(Bounds, TheTraceIsARing)
{
    // mov di, 4; outer: xor cx, cx; inner: mov ah, 19h; int 21h; loop inner; dec di; jnz outer; exit
    Code c = Code{0xBF, 4, 0, 0x31, 0xC9, 0xB4, 0x19, 0xCD, 0x21, 0xE2, 0xFA, 0x4F, 0x75, 0xF5} + kExit;
    auto sim = run_code(c, json::object());
    const auto& m = sim->machine();
    ASSERT_TRUE(m.exited()) << m.stop_reason();
    ASSERT_EQ(m.trace_log().size(), simpc::Machine::kTraceEntries);
    // Every call is in the trace or counted among the entries dropped (with
    // the few lines of the load before them).
    size_t calls = trace_count(m, "current drive");
    EXPECT_GE(m.trace_dropped() + calls, 262'144u);
    EXPECT_LE(m.trace_dropped() + calls, 262'144u + 4);
    EXPECT_NE(m.trace_log().back().text.find("stop: program ended"), std::string::npos);
}

// --- the command line ------------------------------------------------------

TEST(Bounds, CommandLineLimitsDoNotWrap)
{
    std::string loop = test::write_temp(test::mz({0xEB, 0xFE}), "loop.exe");  // jmp $
    auto r = test::simpc({"--runaway", "18446744073709551615", "--budget", "100000", loop});
    EXPECT_EQ(r.code, 122);
    EXPECT_NE(r.err.find("instruction budget of 100000 exceeded"), std::string::npos) << r.err;
    r = test::simpc({"--budget", "18446744073709551615", "--runaway", "50000", loop});
    EXPECT_EQ(r.code, 122);
    EXPECT_NE(r.err.find("runaway"), std::string::npos) << r.err;
}

TEST(Bounds, OutputPathsNameADriveOfTheMachine)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    for (const Case& c : {Case{{"--stdout", "Z:\\X.BAT", "kvorta"}, 125, "--stdout: \"Z:\\X.BAT\" names drive Z:"},
                          Case{{"--file", "Z:\\X.BAT", "kvorta"}, 125, "--file: \"Z:\\X.BAT\" names drive Z:"},
                          Case{{"--file", "C:\\NONE", "kvorta"}, 120, "no file C:\\NONE"},
                          Case{{"--stdout", "C:\\K.BAT", "--file", "C:\\K.BAT", "kvorta"}, 0, ""}}) {
        auto r = test::simpc(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // The machine named as it came: a program's own scenario, or the default
    // machine of an .exe given by its path.
    auto own = test::simpc({"--stdout", "Z:\\X.BAT", "kvorta"});
    EXPECT_NE(own.err.find("names drive Z:, which the scenario " + simpc::default_scenario_path("kvorta") +
                           " does not have (it has C:)"),
              std::string::npos)
        << own.err;
    auto plain = test::simpc({"--stdout", "Z:\\X.BAT", test::exe("kvorta")});
    EXPECT_EQ(plain.code, 125) << plain.err;
    EXPECT_NE(plain.err.find("names drive Z:, which the default machine does not have (it has C:)"), std::string::npos)
        << plain.err;
}

}  // namespace
