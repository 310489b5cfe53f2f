// The rules of simpc --diagnose at their thresholds: one healthy capture of
// a site with both drivers (mpsnap in the simulated PC, /N:6 /I:1 /L),
// changed value by value in a table of cases, each condition at, one below
// and one above its threshold; the order of the findings, their status
// (holding, cleared, undecided), their groups and the rules not applied;
// damaged sites from capture bytes; the JSON's numbers and its UTF-8.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <regex>

#include "harness.h"
#include "shared/capture_format.h"
#include "simpc/capture/capture.h"
#include "simpc/desk/diagnose.h"
#include "simpc/desk/diagnose_output.h"
#include "simpc_run.h"

namespace {

using json = nlohmann::json;
using bytes = std::vector<uint8_t>;
namespace cf = capture_format;

// Builds a simulated PC from the JSON, runs MPSNAP in it with the given command tail and returns
// the bytes of the file it wrote. A run that does not exit fails the test through EXPECT but does
// not stop here; a missing file throws, with the program's output in the message.
bytes snap_bytes(const json& machine, const std::string& tail)
{
    simpc::Simulation sim(machine);
    sim.machine().set_tracing(false);
    sim.run(test::exe("mpsnap"), tail);
    EXPECT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    // The pointer leads into the simulation's own DOS state, so the return copies the bytes out
    // before sim is destroyed at the end of the function.
    const auto* f = sim.dos().file("C:\\MPSNAP.DAT");
    if (!f) throw std::runtime_error("no C:\\MPSNAP.DAT: " + sim.dos().stdout_bytes());
    return *f;
}

// The healthy site every case changes: 4 Dovik ports (rings of 64 and 32
// bytes), 4 Veldrane ports, idle; six captures a second apart, with /L.
const bytes& healthy_bytes()
{
    // A function-local static: the simulated PC runs once, at the first call, and later callers
    // share the result. It is handed out as const, so a test that damages bytes has to make its
    // own copy first.
    static const bytes b = snap_bytes(
        {{"os", json::object()}, {"dovik", {{"nports", 4}, {"input_size", 64}, {"output_size", 32}}}, {"veldrane", {{"nports", 4}}}},
        "/N:6 /I:1 /L");
    return b;
}

// Damaged sites are read as --diagnose reads them.
simpc::Capture parse_for_diagnosis(const bytes& b, const char* name = "SITE.DAT")
{
    // The damaged-site tests rely on this mode to give back a capture with its bad values recorded
    // as damage, which diagnose then reports as damaged-values.
    return simpc::parse_capture(b, name, simpc::CaptureUse::diagnose);
}

// Parses the shared bytes anew at each call, so the caller owns its capture and may edit it
// without touching the next case.
simpc::Capture healthy() { return simpc::parse_capture(healthy_bytes(), "SITE.DAT"); }

// Returns a reference into the capture, so an edit through it changes what diagnose will read. It
// stays valid until the steps or that step's drivers are resized or cleared. A capture index past
// the end throws from at().
simpc::CaptureDriver& driver(simpc::Capture& c, size_t k, uint8_t kind)
{
    for (auto& d : c.steps.at(k).drivers)
        if (d.kind == kind) return d;
    throw std::runtime_error("no driver of that kind");
}
simpc::CaptureDriver& dovik(simpc::Capture& c, size_t k) { return driver(c, k, cf::kKindDovik); }
simpc::CaptureDriver& veldrane(simpc::Capture& c, size_t k) { return driver(c, k, cf::kKindVeldrane); }

// A byte of capture k's low memory.
void poke(simpc::Capture& c, size_t k, uint32_t at, uint8_t v)
{
    // The test at >= b.address has to come before the subtraction, which is unsigned and would
    // wrap for a lower address. A block of 16 bytes at 500h takes 50Fh (15 < 16) and refuses 510h.
    for (auto& b : c.steps.at(k).blocks)
        if (b.space == cf::kSpaceLow && at >= b.address && at - b.address < b.bytes.size()) {
            b.bytes[at - b.address] = v;
            // Stops at the first block that holds the address; peek16 searches in the same order,
            // so it reads back what was poked.
            return;
        }
    throw std::runtime_error("no captured memory at " + std::to_string(at));
}
// Low byte first, as the PC stores words: FFC1h is written as C1h, then FFh. The two bytes are
// looked up separately, so the word may straddle two blocks here, while peek16 wants both in one
// block.
void poke16(simpc::Capture& c, size_t k, uint32_t at, uint16_t v) { poke(c, k, at, uint8_t(v)), poke(c, k, at + 1, uint8_t(v >> 8)); }
uint16_t peek16(simpc::Capture& c, size_t k, uint32_t at)
{
    // The upper test uses at + 1, so the high byte must lie in the same block too; a block that
    // ends after the low byte is passed over.
    for (auto& b : c.steps.at(k).blocks)
        if (b.space == cf::kSpaceLow && at >= b.address && at + 1 - b.address < b.bytes.size())
            return uint16_t(b.bytes[at - b.address] | b.bytes[at + 1 - b.address] << 8);
    throw std::runtime_error("no captured memory at " + std::to_string(at));
}

// The Dovik driver's records (the driver data's and the window's offsets of docs/capture-format.md).
constexpr uint16_t kNports = 32, kMasterLock = 47, kMuProt = 626, kMuVs = 722, kChannels = 16, kMessage = 0x034A;
// Linear address of the driver's data: segment times 16 plus offset, so a header at 0400:0000
// gives 4000h. It is worked out from capture k's own driver record, not taken from the first
// capture.
uint32_t data_at(simpc::Capture& c, size_t k) { return uint32_t(dovik(c, k).header.seg) * 16 + dovik(c, k).header.off; }
uint32_t window_at(simpc::Capture& c, size_t k) { return uint32_t(dovik(c, k).window_seg) * 16; }
// Port p's queue (input 0, output 8) field (start 0, size 2).
uint32_t queue_at(simpc::Capture& c, size_t k, size_t p, int side, int field)
{
    // The port is an index from 0. For the size of the second port's output ring the sum is 16 +
    // 16 * 1 + 8 + 2, that is 42 bytes from the start of the window.
    return window_at(c, k) + kChannels + 16 * uint32_t(p) + uint32_t(side) + uint32_t(field);
}
// The Veldrane counters of port p (field: transmit space 0, counter 2).
uint32_t counter_at(simpc::Capture& c, size_t k, size_t p, int field)
{
    // The counters have no fixed place: the word at offset 82 of the driver's data gives their
    // offset within the same segment, and it is read from the captured memory of capture k. That
    // word must still be intact when a case calls this.
    const auto& d = veldrane(c, k);
    uint16_t more = peek16(c, k, uint32_t(d.header.seg) * 16 + d.header.off + 82);
    // Past the first 4 bytes come 16 bytes a port, so port 1's moving counter (field 2) is at more
    // + 4 + 16 + 2, or more + 22.
    return uint32_t(d.header.seg) * 16 + more + 4 + 16 * uint32_t(p) + uint32_t(field);
}

size_t captures(simpc::Capture& c) { return c.steps.size(); }
// The index passed to f starts at 0, while the diagnosis counts captures from 1: a value changed
// at index 2 shows up in the text as capture 3.
void each(simpc::Capture& c, const std::function<void(size_t)>& f)
{
    for (size_t k = 0; k < captures(c); ++k) f(k);
}
// The index p starts at 0, but findings name Dovik ports from 1, so an edit of index 1 is expected
// back as port 2. Veldrane ports are named from 0, so there the index and the name agree.
simpc::DovikSample& sample(simpc::Capture& c, size_t k, size_t p) { return dovik(c, k).samples.at(p); }
// Port p's input (or output) head and tail at each capture.
void input(simpc::Capture& c, size_t p, std::vector<std::pair<uint16_t, uint16_t>> at)
{
    // Changes as many captures as the list has pairs and leaves the later ones healthy;
    // outside_then_inside uses this with two pairs. A list longer than the series throws from
    // at(), so a shortened series needs a shortened list.
    for (size_t k = 0; k < at.size(); ++k) sample(c, k, p).in_head = at[k].first, sample(c, k, p).in_tail = at[k].second;
}
void output(simpc::Capture& c, size_t p, std::vector<std::pair<uint16_t, uint16_t>> at)
{
    for (size_t k = 0; k < at.size(); ++k) sample(c, k, p).out_head = at[k].first, sample(c, k, p).out_tail = at[k].second;
}
// A set bit means the line is down: 01h is CTS, 04h is CD and 10h is DSR, as the texts expected
// below show. The whole byte is replaced, so the other lines come up; the result code of the
// request is left alone. Captures before index from keep their healthy lines.
void lines(simpc::Capture& c, size_t p, uint8_t bits, size_t from = 0)
{
    for (size_t k = from; k < captures(c); ++k) dovik(c, k).lines.at(p).bits = bits;
}
void message(simpc::Capture& c, const std::string& m)
{
    // The last capture alone gets the message; earlier ones keep the board's own text.
    size_t k = captures(c) - 1;
    // The loop runs to i == m.size() to write the ending zero, without which the rest of the old
    // message would follow. "Corvane ~" writes ten bytes, and the empty string writes just the
    // zero.
    for (size_t i = 0; i <= m.size(); ++i) poke(c, k, window_at(c, k) + kMessage + uint32_t(i), i < m.size() ? uint8_t(m[i]) : 0);
}
// Keeps the first capture. Without a second one there is no interval in which a pointer could
// stand still, so the cases that use it expect notes where a series would give faults.
void only_one_capture(simpc::Capture& c) { c.steps.resize(1); }

// The findings in their order: "rule port severity" (port "-" for none).
std::vector<std::string> listed(const simpc::Diagnosis& d)
{
    // Indexed by the severity's numeric value, so the names must stay in the order of the
    // enumeration: fault 0, warning 1, note 2. The registry test below has a second such table.
    static const char* const sev[] = {"fault", "warning", "note"};
    std::vector<std::string> v;
    for (const auto& f : d.findings)
        v.push_back(f.rule + " " + (f.port < 0 ? std::string("-") : std::to_string(f.port)) + " " + sev[f.severity]);
    return v;
}

using Edit = std::function<void(simpc::Capture&)>;
// One row of the table: a change to the healthy capture and the complete list of findings it must
// give. An additional finding fails the row just as a missing one does.
struct Case {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    Edit edit;
    std::vector<std::string> expected;  // in order
    // Left empty it asks nothing, since an empty string is found at position 0 of any text.
    const char* says = "";               // the text holds it
    const char* not_says = "";           // the text does not
};
// GoogleTest finds this overload by the argument's namespace and prints the row's name on failure,
// instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using V = std::vector<std::pair<uint16_t, uint16_t>>;
const V kStill6 = {{0, 5}, {0, 5}, {0, 5}, {0, 5}, {0, 5}, {0, 5}};  // 5 bytes, head still throughout

// Rings count as in (tail - head) modulo the size, and are full one below it: 0 and 63 in a ring
// of 64 is full, 0 and 62 is not. A ring may end exactly at the window's end: FFC0h + 64 is 10000h
// and passes, FFC1h + 64 is one byte too far. At a single capture a queue is noted from an eighth
// of its ring, so 8 of 64 input bytes or 4 of 32 output bytes, and not at 7 or 3.
const Case kCases[] = {
    {"healthy", [](simpc::Capture&) {}, {}, "nothing wrong found, every rule applied"},

    // pointer-outside: a position at the ring's size, one below, one above; a
    // ring ending at the window's end and one byte past it; a ring of 0.
    {"in_head_below_size", [](auto& c) { input(c, 1, V(6, {63, 63})); }, {}},
    {"in_head_at_size", [](auto& c) { input(c, 1, V(6, {64, 64})); }, {"pointer-outside 2 fault"},
     "input head 0040, tail 0040 in a ring of 64 bytes at capture 1"},
    {"in_tail_above_size", [](auto& c) { input(c, 1, V(6, {0, 65})); }, {"pointer-outside 2 fault"}},
    {"in_head_at_size_tail_inside", [](auto& c) { input(c, 1, V(6, {64, 0})); }, {"pointer-outside 2 fault"},
     "input head 0040, tail 0000"},
    {"out_tail_below_size", [](auto& c) { output(c, 1, V(6, {31, 31})); }, {}},
    {"out_tail_at_size", [](auto& c) { output(c, 1, V(6, {0, 32})); }, {"pointer-outside 2 fault"},
     "not applied to the port: output-not-sent"},
    {"ring_ends_at_64k", [](auto& c) { each(c, [&](size_t k) { poke16(c, k, queue_at(c, k, 1, 0, 0), 0x10000 - 64); }); }, {}},
    {"ring_past_64k", [](auto& c) { each(c, [&](size_t k) { poke16(c, k, queue_at(c, k, 1, 0, 0), 0x10000 - 63); }); },
     {"pointer-outside 2 fault"}, "input ring of 64 bytes at FFC1h runs past the window's 64 KB"},
    {"ring_of_size_0", [](auto& c) { each(c, [&](size_t k) { poke16(c, k, queue_at(c, k, 1, 8, 2), 0); }); },
     {"pointer-outside 2 fault"}, "output ring of size 0"},
    {"outside_on_either_side",  // one group, each port's rules not applied its own
     [](auto& c) { output(c, 1, V(6, {0, 32})), input(c, 2, V(6, {64, 0})); }, {"pointer-outside 2 fault", "pointer-outside 3 fault"},
     "   not applied to port 2: output-not-sent, xoff-received\n   not applied to port 3: reader-waits, input-not-read\n"},
    {"outside_then_inside", [](auto& c) { input(c, 1, V(2, {64, 64})); }, {"pointer-outside 2 warning"},
     "cleared: outside at captures 1 to 2 (1.0 s), inside again since capture 3"},
    // The input rules still apply where the output ring is damaged.
    {"outside_output_stuck_input", [](auto& c) { output(c, 2, V(6, {40, 0})), input(c, 2, kStill6); },
     {"pointer-outside 3 fault", "input-not-read 3 fault"}, "not applied to the port: output-not-sent"},

    // lock-held: the byte at 0, 1 and FFh; held at one capture, at two, and cleared.
    {"lock_1", [](auto& c) { each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMasterLock, 1); }); }, {"lock-held - fault"},
     "master_lock 01h at captures 1 to 6"},
    {"lock_ff", [](auto& c) { each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMasterLock, 0xFF); }); }, {"lock-held - fault"}},
    {"lock_at_one_capture", [](auto& c) { poke(c, 2, data_at(c, 2) + kMasterLock, 0xFF); }, {}},
    {"lock_at_the_last_two",
     [](auto& c) { for (size_t k : {4, 5}) poke(c, k, data_at(c, k) + kMasterLock, 0xFF); }, {"lock-held - fault"},
     "still holding at the last capture: since capture 5"},
    {"lock_cleared",
     [](auto& c) { for (size_t k : {1, 2}) poke(c, k, data_at(c, k) + kMasterLock, 0xFF); }, {"lock-held - warning"},
     "free again since capture 4"},
    {"lock_cleared_at_the_last",
     [](auto& c) { for (size_t k : {2, 3, 4}) poke(c, k, data_at(c, k) + kMasterLock, 0xFF); }, {"lock-held - warning"},
     "free again since capture 6"},
    // The run that reaches the last capture, else the longest, the earliest of equals.
    {"lock_again_at_the_end",
     [](auto& c) { for (size_t k : {0, 1, 2, 4, 5}) poke(c, k, data_at(c, k) + kMasterLock, 0xFF); }, {"lock-held - fault"},
     "since capture 5"},
    {"lock_twice_earliest",
     [](auto& c) { for (size_t k : {0, 1, 3, 4}) poke(c, k, data_at(c, k) + kMasterLock, 0xFF); }, {"lock-held - warning"},
     "master_lock FFh at captures 1 to 2"},
    {"lock_at_the_only_capture",
     [](auto& c) { only_one_capture(c), poke(c, 0, data_at(c, 0) + kMasterLock, 0xFF); }, {"lock-held - note"}},

    // board-silent: each result code.
    {"result_lock_held", [](auto& c) { dovik(c, 5).lines[0].result = cf::kResultLockHeld; }, {}},
    {"result_stalled", [](auto& c) { dovik(c, 5).lines[0].result = cf::kResultQueueStalled; }, {"board-silent - fault"},
     "1 port \"Board queue stalled\""},
    {"result_no_reply", [](auto& c) { dovik(c, 5).lines[0].result = cf::kResultNoReply; }, {"board-silent - fault"},
     "the board does not answer", "Not applied"},
    // A port with no reply at any capture: its line rules not applied.
    {"never_asked",
     [](auto& c) { for (size_t p : {1, 2}) each(c, [&](size_t k) { dovik(c, k).lines[p] = {cf::kResultNotAsked, 0x04}; }); },
     {}, "carrier-down, handshake-line, line-down, line-changes (Dovik driver at 0400:0000, ports 2, 3): its line state was "
         "not asked (a key waited while MPSNAP ran)"},
    {"never_answered",
     [](auto& c) { each(c, [&](size_t k) { dovik(c, k).lines[3] = {cf::kResultNoReply, 0}; }); }, {"board-silent - fault"},
     "(Dovik driver at 0400:0000, port 4): no line-state reply: \"No reply from board\""},
    {"result_not_asked", [](auto& c) { dovik(c, 5).lines[0].result = cf::kResultNotAsked; }, {}},
    {"no_reply_cleared", [](auto& c) { dovik(c, 1).lines[0].result = cf::kResultNoReply; }, {"board-silent - warning"},
     "answering again since capture 3"},

    // input-not-read and reader-waits: the fill at 0 and 1; the run's length
    // against the port's own moves (a slow reader); full at size - 1.
    {"input_fill_0", [](auto& c) { input(c, 1, V(6, {7, 7})); }, {}},
    {"input_fill_1", [](auto& c) { input(c, 1, V(6, {7, 8})); }, {"input-not-read 2 fault"}, "1 of 64 bytes"},
    {"slow_reader_most_intervals",  // moved at 3 of the 4 other intervals: one interval still is its pace
     [](auto& c) { input(c, 1, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {3, 8}, {3, 9}}); }, {}},
    {"slow_reader_half_the_intervals",  // moved at 2 of 4: not most
     [](auto& c) { input(c, 1, {{0, 0}, {0, 0}, {1, 1}, {2, 2}, {2, 7}, {2, 9}}); }, {"input-not-read 2 fault"}},
    {"slow_reader_two_of_three",  // 5 captures: moved at 2 of the 3 other intervals
     [](auto& c) { c.steps.resize(5), input(c, 1, {{0, 0}, {1, 1}, {1, 1}, {2, 7}, {2, 9}}); }, {}},
    {"still_two_intervals", [](auto& c) { input(c, 1, {{0, 0}, {1, 1}, {2, 2}, {3, 8}, {3, 9}, {3, 10}}); },
     {"input-not-read 2 fault"}, "host pointer 0003 at captures 4 to 6"},
    {"input_full", [](auto& c) { input(c, 1, V(6, {0, 63})); }, {"input-not-read 2 fault"}, "(the queue is full"},
    {"input_one_below_full", [](auto& c) { input(c, 1, V(6, {0, 62})); }, {"input-not-read 2 fault"}, "", "(the queue is full"},
    {"input_cleared", [](auto& c) { input(c, 1, {{0, 5}, {0, 5}, {0, 5}, {4, 6}, {6, 6}, {6, 6}}); },
     {"input-not-read 2 warning"}, "cleared: stood still at captures 1 to 3 (2.0 s), moving again since capture 4"},
    {"reader_waits_throughout",
     [](auto& c) { input(c, 1, kStill6), each(c, [&](size_t k) { sample(c, k, 1).in_wait = 1; }); }, {"reader-waits 2 fault"}},
    {"reader_waits_but_once",
     [](auto& c) { input(c, 1, kStill6), each(c, [&](size_t k) { sample(c, k, 1).in_wait = k != 3; }); },
     {"input-not-read 2 fault"}},
    {"reader_waits_but_at_the_first",
     [](auto& c) { input(c, 1, kStill6), each(c, [&](size_t k) { sample(c, k, 1).in_wait = k != 0; }); },
     {"input-not-read 2 fault"}},
    // At the only capture: a note from an eighth of the ring.
    {"one_capture_input_eighth", [](auto& c) { only_one_capture(c), input(c, 1, {{0, 8}}); }, {"input-not-read 2 note"},
     "8 of 64 bytes wait in port 2's input queue"},
    {"one_capture_input_below_eighth", [](auto& c) { only_one_capture(c), input(c, 1, {{0, 7}}); }, {}},
    {"one_capture_reader_waits",
     [](auto& c) { only_one_capture(c), input(c, 1, {{0, 9}}), sample(c, 0, 1).in_wait = 1; }, {"reader-waits 2 note"}},
    {"one_capture_output_eighth", [](auto& c) { only_one_capture(c), output(c, 2, {{0, 4}}); }, {"output-not-sent 3 note"}},
    {"one_capture_output_below_eighth", [](auto& c) { only_one_capture(c), output(c, 2, {{0, 3}}); }, {}},

    // output-not-sent and its cause; handshake-line not repeating it.
    {"output_fill_1", [](auto& c) { output(c, 2, V(6, {4, 5})); }, {"output-not-sent 3 fault"},
     "its lines are up (CTS up, CD up, DSR up) and no handshaking holds it", "take a capture with /L"},
    {"output_cts_without_rts_cts", [](auto& c) { output(c, 2, V(6, {4, 5})), lines(c, 2, 0x01); },
     {"output-not-sent 3 fault", "line-down 3 warning"}, "no handshaking it uses is held (CTS down, CD up, DSR up)"},
    {"output_xoff_without_xon_handshaking",
     [](auto& c) { output(c, 2, V(6, {4, 5})), each(c, [&](size_t k) { dovik(c, k).traffic.at(2).input[74] = 0x13; }); },
     {"output-not-sent 3 fault"}, "its lines are up", "XOFF"},
    {"output_dsr_without_dtr_dsr", [](auto& c) { output(c, 2, V(6, {4, 5})), lines(c, 2, 0x10); },
     {"output-not-sent 3 fault", "line-down 3 warning"}, "no handshaking it uses is held (CTS up, CD up, DSR down)"},
    {"output_causes_differ",  // two causes, two checks: two groups
     [](auto& c) {
         // Both ports hold one unsent byte throughout, so rule, severity and status are alike;
         // what parts them is the cause set up next.
         output(c, 1, V(6, {4, 5})), output(c, 2, V(6, {4, 5}));
         // The handshake byte at kMuProt + 2 belongs to the port of index 2, which is port 3. The
         // value 4 makes an XOFF a possible cause for that port, while port 2 keeps none, so the
         // two cannot share one group.
         each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMuProt + 2, 4); });
     },
     {"output-not-sent 2 fault", "output-not-sent 3 fault"}, "\n2. FAULT Dovik driver at 0400:0000, port 3: output", "ports 2, 3"},
    // The device's XOFF in the bytes the port received.
    {"output_xoff_received",
     [](auto& c) {
         // One byte waits with the head still at all six captures, which is enough for the fault;
         // the rest of the row decides which cause the text names.
         output(c, 2, V(6, {4, 5}));
         // Both parts are needed: with the same 13h received but the handshake byte unchanged, as
         // in output_xoff_without_xon_handshaking, the text must not mention XOFF at all.
         each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMuProt + 2, 4), dovik(c, k).traffic.at(2).input[74] = 0x13; });
     },
     {"output-not-sent 3 fault"}, "the device sent XOFF (13h), no XON since"},
    {"output_xoff_then_xon",
     [](auto& c) {
         // The same stuck output as in the row before, now with the XOFF revoked, so the text may
         // no longer claim that the device holds it.
         output(c, 2, V(6, {4, 5}));
         each(c, [&](size_t k) {
             poke(c, k, data_at(c, k) + kMuProt + 2, 4);
             // A higher index is a later byte, so the 11h (XON) at 74 comes after the 13h (XOFF)
             // at 73. The last flow-control byte decides, and the cause falls back to the weaker
             // wording that output_xon also expects.
             dovik(c, k).traffic.at(2).input[73] = 0x13, dovik(c, k).traffic.at(2).input[74] = 0x11;
         });
     },
     {"output-not-sent 3 fault"}, "an XOFF from the device may hold it"},
    {"xoff_at_the_only_capture",
     [](auto& c) {
         // One waiting byte is below the eighth of a 32-byte ring (4), so output-not-sent gives no
         // note at the single capture and xoff-received has to stand alone in the list.
         only_one_capture(c), output(c, 2, {{4, 5}});
         // The 13h is put at 60 and not at the latest position: later bytes do not matter so long
         // as no flow-control byte is among them.
         poke(c, 0, data_at(c, 0) + kMuProt + 2, 4), dovik(c, 0).traffic.at(2).input[60] = 0x13;
     },
     {"xoff-received 3 fault"}, "the last flow-control byte received is XOFF (13h)"},
    {"xoff_without_xon_handshaking",
     [](auto& c) { only_one_capture(c), output(c, 2, {{4, 5}}), dovik(c, 0).traffic.at(2).input[60] = 0x13; }, {}},
    {"xoff_output_empty",
     [](auto& c) {
         // Handshaking and XOFF are as in xoff_at_the_only_capture, but the output queue is left
         // empty. An XOFF with nothing waiting holds nothing up, so no finding is expected.
         only_one_capture(c), poke(c, 0, data_at(c, 0) + kMuProt + 2, 4), dovik(c, 0).traffic.at(2).input[60] = 0x13;
     },
     {}},
    {"output_xon",
     [](auto& c) { output(c, 2, V(6, {4, 5})), each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMuProt + 2, 4); }); },
     {"output-not-sent 3 fault"}, "an XOFF from the device may hold it"},
    {"output_cts",
     [](auto& c) {
         // CTS is down at all captures. On a port without RTS/CTS handshaking this gives line-down
         // beside the stuck output, as output_cts_without_rts_cts shows.
         output(c, 2, V(6, {4, 5})), lines(c, 2, 0x01);
         // With the value 2 the port depends on CTS, so the line is the cause of the stuck output.
         // It is named inside that one finding, and handshake-line must not report it a second
         // time.
         each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMuProt + 2, 2); });
     },
     {"output-not-sent 3 fault"}, "CTS is down and the port uses RTS/CTS handshaking"},
    {"output_board_silent",
     [](auto& c) {
         // The stuck port is one, but the silence set up below is the whole board's.
         output(c, 2, V(6, {4, 5}));
         each(c, [&](size_t k) {
             // Replaces the reply of all ports, result and bits together. The outcome is one
             // board-silent finding for the driver, and the stuck output refers to it instead of
             // advising /L, which would bring no line state from a board that does not answer.
             for (auto& l : dovik(c, k).lines) l = {cf::kResultNoReply, 0};
         });
     },
     {"board-silent - fault", "output-not-sent 3 fault"}, "the board does not answer the line-state request (board-silent)",
     "take a capture with /L"},
    {"writer_waits_full",
     [](auto& c) { output(c, 2, V(6, {0, 31})), each(c, [&](size_t k) { sample(c, k, 2).out_wait = 1; }); },
     {"output-not-sent 3 fault"}, "Writer Waits: Yes, on a full queue"},
    {"writer_waits_one_below_full",
     [](auto& c) { output(c, 2, V(6, {0, 30})), each(c, [&](size_t k) { sample(c, k, 2).out_wait = 1; }); },
     {"output-not-sent 3 fault"}, "", "Writer Waits"},

    // The line rules: mu_vs's console bits, mu_prot's handshakes, changes.
    {"cd_down_console_1", [](auto& c) { lines(c, 1, 0x04), each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMuVs + 1, 1); }); },
     {"carrier-down 2 fault"}},
    {"cd_down_console_7", [](auto& c) { lines(c, 1, 0x04), each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMuVs + 1, 7); }); },
     {"carrier-down 2 fault"}},
    {"cd_down_not_console_8",
     [](auto& c) { lines(c, 1, 0x04), each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMuVs + 1, 8); }); }, {}},
    {"cd_down_last_reply_before_no_reply",  // the line rules read the last reply, not the last request
     [](auto& c) {
         // CD is down on a port marked as a console in its mu_vs byte. The values 1 and 7 count as
         // a console and 8 does not, as the rows above show; without the mark, CD down gives no
         // finding.
         lines(c, 1, 0x04), each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMuVs + 1, 1); });
         // The last request fails after five good replies. The carrier rule still applies from
         // index 4, which the text calls capture 5, while the failed request itself gives
         // board-silent.
         dovik(c, 5).lines[1] = {cf::kResultNoReply, 0};
     },
     {"board-silent - fault", "carrier-down 2 fault"}, "CTS up, CD down, DSR up at capture 5"},
    {"cts_down_rts_cts",
     [](auto& c) { lines(c, 1, 0x01), each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMuProt + 1, 2); }); },
     {"handshake-line 2 fault"}},
    {"cts_down_dtr_dsr",
     [](auto& c) { lines(c, 1, 0x01), each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMuProt + 1, 1); }); },
     {"line-down 2 warning"}, "CTS is down (no handshaking"},
    {"dsr_down_dtr_dsr",
     [](auto& c) { lines(c, 1, 0x10), each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMuProt + 1, 1); }); },
     {"handshake-line 2 fault"}, "DSR is down with DTR/DSR handshaking"},
    {"dsr_down_no_handshake", [](auto& c) { lines(c, 1, 0x10); }, {"line-down 2 warning"}},
    {"line_goes_down", [](auto& c) { lines(c, 1, 0x01, 3); }, {"line-down 2 warning", "line-changes 2 warning"},
     "CTS went down between capture 3 (2.0 s) and capture 4"},

    // port-count at the tables' size (32 Dovik, 64 Veldrane), one above, and 0.
    {"dovik_32_ports", [](auto& c) { each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kNports, 32); }); }, {}},
    {"dovik_33_ports", [](auto& c) { each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kNports, 33); }); }, {"port-count - fault"},
     "the driver reports 33 ports; its tables hold 1 to 32"},
    {"dovik_0_ports", [](auto& c) { each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kNports, 0); }); }, {"port-count - fault"}},
    {"veldrane_64_ports",
     [](auto& c) { each(c, [&](size_t k) { poke(c, k, uint32_t(veldrane(c, k).header.seg) * 16 + veldrane(c, k).header.off + 32, 64); }); }, {}},
    {"veldrane_65_ports",
     [](auto& c) { each(c, [&](size_t k) { poke(c, k, uint32_t(veldrane(c, k).header.seg) * 16 + veldrane(c, k).header.off + 32, 65); }); },
     {"port-count - fault"}},

    {"two_drivers_in_their_order",
     [](auto& c) {
         // Both counts are set to 0, below the lowest allowed count of 1, so one rule fires twice
         // in the same severity. What is left to order them is the driver, and the Dovik one must
         // come first.
         each(c, [&](size_t k) {
             poke(c, k, data_at(c, k) + kNports, 0);
             // The Veldrane port count lies at offset 32 of its driver data, the same offset as
             // kNports but in the other driver's segment.
             poke(c, k, uint32_t(veldrane(c, k).header.seg) * 16 + veldrane(c, k).header.off + 32, 0);
         });
     },
     {"port-count - fault", "port-count - fault"}, "1. FAULT Dovik driver at 0400:0000: the driver reports 0 ports"},
    {"port_beyond_nports",  // the driver serves 2 ports: port 4's sample is not one
     [](auto& c) { input(c, 3, kStill6), each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kNports, 2); }); }, {}},
    // Records a capture does not hold.
    {"window_not_captured",
     [](auto& c) {
         each(c, [&](size_t k) {
             auto& b = c.steps[k].blocks;
             // The window's address comes from the driver record and not from captured memory, so
             // it can still be worked out after the blocks are gone.
             const uint32_t w = window_at(c, k);
             // Drops the blocks that start within the 64 KB a segment can reach. With no window at
             // any capture there is no ring or message to judge, so one warning about the missing
             // record is expected and no pointer findings.
             b.erase(std::remove_if(b.begin(), b.end(), [&](const auto& x) { return x.address >= w && x.address < w + 0x10000; }),
                     b.end());
         });
     },
     {"board-message - warning"}, "the board window record is not in the capture"},
    {"window_not_captured_once",
     [](auto& c) {
         // Capture 3 alone loses its window. The other five still settle the rules, so there is no
         // finding, yet the text has to say that the record is missing.
         auto& b = c.steps[2].blocks;
         const uint32_t w = window_at(c, 2);
         b.erase(std::remove_if(b.begin(), b.end(), [&](const auto& x) { return x.address >= w && x.address < w + 0x10000; }),
                 b.end());
     },
     {}, "the board window record is not in the capture"},
    {"driver_data_missing_at_the_last",
     [](auto& c) {
         auto& b = c.steps[5].blocks;
         const uint32_t d = data_at(c, 5);
         // Unlike the window rows, this asks whether the block contains the address, since the
         // block with the driver data need not begin exactly at it.
         b.erase(std::remove_if(b.begin(), b.end(), [&](const auto& x) { return x.address <= d && d < x.address + x.bytes.size(); }),
                 b.end());
     },
     {}},
    {"master_queue_outside", [](auto& c) {
         each(c, [&](size_t k) {
             // Sets the words at 2, 4 and 6 of the record at offset 8 of the window, which lies
             // just before the port queues at 16. Both later values exceed the first, 0, yet no
             // rule may turn this into a finding.
             poke16(c, k, window_at(c, k) + 8 + 2, 0), poke16(c, k, window_at(c, k) + 8 + 4, 4), poke16(c, k, window_at(c, k) + 8 + 6, 8);
         });
     },
     {}},
    {"two_captures", [](auto& c) { c.steps.resize(2); }, {}, "nothing wrong found, every rule applied"},
    // board-message: its bytes at the edges of text.
    {"message_7e", [](auto& c) { message(c, "Corvane ~"); }, {}},
    {"message_7f", [](auto& c) { message(c, "Corvane \x7F"); }, {"board-message - warning"}, "byte 8 is 7Fh"},
    {"message_80", [](auto& c) { message(c, "Corvane \x80"); }, {"board-message - warning"}},
    {"message_1f", [](auto& c) { message(c, "Corvane \x1F"); }, {"board-message - warning"}},
    {"message_20_cr_lf_tab", [](auto& c) { message(c, "Corvane \r\n\t"); }, {}},
    {"message_empty", [](auto& c) { message(c, ""); }, {"board-message - warning"}, "empty"},

    // The site.
    {"no_os_section", [](auto& c) { c.has_os = false, c.multiuser = false; }, {}, "not in the capture"},
    {"chain_ends", [](auto& c) { c.chain_end = cf::kChainEndsAtFFFF; }, {}},
    {"chain_too_long", [](auto& c) { c.chain_end = cf::kChainTooLong; }, {"chain-end - fault"}, "more than 512 headers"},
    {"chain_loops", [](auto& c) { c.chain_end = cf::kChainLoops; }, {"chain-end - fault"}, "loops back"},
    {"plain_dos", [](auto& c) { c.multiuser = false; }, {"not-multiuser - fault"}},
    {"no_driver", [](auto& c) { each(c, [&](size_t k) { c.steps[k].drivers.clear(); }); }, {"no-driver - fault"},
     "headers in the chain: NUL, "},
    {"one_damaged_value", [](auto& c) { c.damage.push_back({1, "a value", 0, 0, "SITE.DAT: a value"}); },
     {"damaged-values - warning"}, "capture 2 (1.0 s): a value"},
    {"two_dovik_drivers", [](auto& c) { c.chain.push_back(c.chain.at(dovik(c, 0).chain_index)); }, {"two-drivers - warning"},
     "2 headers named $$DOVIK2"},

    // Veldrane transmit-stuck: the room of an idle port (400h), one byte
    // less, the counter moving; every port stuck; a note at one capture.
    {"veldrane_one_byte_waits", [](auto& c) { each(c, [&](size_t k) { poke16(c, k, counter_at(c, k, 1, 0), 0x3FF); }); },
     {"transmit-stuck 1 fault"}, "1 byte waits to be sent"},
    {"veldrane_counter_moves",
     [](auto& c) {
         // An idle port has 400h bytes of room, so 3FFh means one byte waits. The counter is set
         // to the capture's index and thus differs from one capture to the next, which shows that
         // bytes leave; the same room with a still counter is the fault in the row above.
         each(c, [&](size_t k) { poke16(c, k, counter_at(c, k, 1, 0), 0x3FF), poke16(c, k, counter_at(c, k, 1, 2), uint16_t(k)); });
     },
     {}},
    {"veldrane_all_stuck",
     [](auto& c) {
         each(c, [&](size_t k) {
             // The expected 924 is 400h (1024) less the 100 bytes of room set here. At a single
             // capture the note starts at an eighth of 400h: 80h bytes waiting are noted, 7Fh are
             // not.
             for (size_t p = 0; p < 4; ++p) poke16(c, k, counter_at(c, k, p, 0), 100);
         });
     },
     {"transmit-stuck 0 fault", "transmit-stuck 1 fault", "transmit-stuck 2 fault", "transmit-stuck 3 fault"},
     "ports 0 to 3: transmit space stuck: 924 bytes wait to be sent and none leave"},
    {"veldrane_one_capture_eighth",
     [](auto& c) { only_one_capture(c), poke16(c, 0, counter_at(c, 0, 1, 0), 0x400 - 0x80); }, {"transmit-stuck 1 note"}},
    {"veldrane_one_capture_below_eighth",
     [](auto& c) { only_one_capture(c), poke16(c, 0, counter_at(c, 0, 1, 0), 0x400 - 0x7F); }, {}},
    {"veldrane_xoff_bit", [](auto& c) { each(c, [&](size_t k) { veldrane(c, k).diag.at(2).bytes[0] = 0x04; }); },
     {"port-blocked 2 fault"}, "Yes rcvd XOFF"},
    {"veldrane_diag_not_offered",
     [](auto& c) { each(c, [&](size_t k) { veldrane(c, k).diag.at(2) = {cf::kDiagNotOffered, {0x04, 0, 0, 0}}; }); }, {}},
    {"veldrane_other_bit", [](auto& c) { each(c, [&](size_t k) { veldrane(c, k).diag.at(2).bytes[0] = 0x08; }); }, {}},

    // The order: faults, then warnings (a cleared fault among them), then
    // notes; within a severity the registry's order, then the driver, then
    // the port.
    {"order_of_severities",
     [](auto& c) {
         // The four changes are made in another order than the findings are expected in, and each
         // of them concerns a different rule.
         lines(c, 0, 0x10);                                                                   // line-down, warning
         input(c, 2, kStill6);                                                                // input-not-read, fault
         each(c, [&](size_t k) { poke(c, k, data_at(c, k) + kMasterLock, 0xFF); });           // lock-held, fault
         // Room of 100h leaves 300h bytes waiting at captures 2 and 3; from capture 4 the healthy
         // room is back. The fault has cleared, so it is listed as a warning, after both lasting
         // faults but before line-down.
         for (size_t k : {1, 2}) poke16(c, k, counter_at(c, k, 3, 0), 0x100);                // transmit-stuck, cleared
     },
     {"lock-held - fault", "input-not-read 3 fault", "transmit-stuck 3 warning", "line-down 1 warning"}},
    {"order_within_warnings", [](auto& c) { lines(c, 3, 0x10), message(c, ""); },
     {"line-down 4 warning", "board-message - warning"}},
    {"order_of_ports", [](auto& c) { input(c, 3, kStill6), input(c, 0, kStill6); },
     {"input-not-read 1 fault", "input-not-read 4 fault"}},
};

// Holds no state of its own; it exists so that the rows of the table run as separate named tests.
class DiagnoseThreshold : public ::testing::TestWithParam<Case> {};

// Uses EXPECT throughout, so a wrong list of findings does not hide a wrong text. The full text is
// printed with each failure, since the list alone does not show why a rule fired.
TEST_P(DiagnoseThreshold, FindsExactlyThese)
{
    const Case& t = GetParam();
    // A capture of this row's own, because the edit changes it in place.
    simpc::Capture c = healthy();
    t.edit(c);
    simpc::Diagnosis d = simpc::diagnose(c);
    std::string text = simpc::diagnosis_text(d);
    EXPECT_EQ(listed(d), t.expected) << text;
    EXPECT_NE(text.find(t.says), std::string::npos) << text;
    // The guard is needed: an empty string is found in any text, so without it the rows that leave
    // not_says empty would fail.
    if (*t.not_says) EXPECT_EQ(text.find(t.not_says), std::string::npos) << text;
}

// The generator turns each row's name into the test's suffix. GoogleTest rejects duplicate names
// and characters other than letters, digits and underscores, so a new row has to respect that.
INSTANTIATE_TEST_SUITE_P(Rules, DiagnoseThreshold, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every rule of the registry has its heading in docs/diagnose.md, opened by
// its severity, scope and needs as the registry has them and holding its
// one-line text, and a case above.
TEST(DiagnoseRegistry, EveryRuleIsDocumentedAndHasACase)
{
    // If the file cannot be opened, doc stays empty and the search for the first rule's heading
    // fails the test.
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/docs/diagnose.md");
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> cased;
    for (const Case& c : kCases)
        for (const auto& f : c.expected) cased.insert(f.substr(0, f.find(' ')));
    static const char* const sev[] = {"Fault", "Warning", "Note"};
    for (const simpc::RuleInfo& r : simpc::diagnosis_rules()) {
        // The closing backtick and the line break are part of the search, so a rule whose name
        // begins another rule's name does not match the longer heading.
        size_t at = doc.find(std::string("### `") + r.name + "`\n");
        // ASSERT and not EXPECT, because substr would throw if given npos as its start.
        ASSERT_NE(at, std::string::npos) << r.name << " is not in docs/diagnose.md";
        // The section runs to the next heading of three or more signs. For the last one find
        // returns npos, and the huge length that results is cut by substr to what is left of the
        // text.
        std::string body = doc.substr(at, doc.find("\n###", at + 1) - at);
        // Lets a sentence wrapped over two lines match the registry's one-line text. It also turns
        // the break after the heading into the space with which opening begins.
        std::replace(body.begin(), body.end(), '\n', ' ');
        std::string needs = simpc::needs_text(r.needs);
        // Starts at the heading's closing backtick, so the severity must follow directly on the
        // next line; a blank line between them would leave two spaces and fail. A rule without
        // needs is documented as "needs one capture".
        std::string opening = std::string("` ") + sev[r.severity] + " (" + simpc::scope_text(r.scope) + "; needs " +
                              (needs.empty() ? std::string("one capture") : needs) + ").";
        EXPECT_NE(body.find(opening), std::string::npos) << r.name << ": " << opening << " not in " << body;
        EXPECT_NE(body.find(r.text), std::string::npos) << r.name << "'s text is not in its section: " << r.text;
        EXPECT_TRUE(cased.count(r.name)) << r.name << " has no case";
        // Compares addresses: find_rule must return the registry's own entry, not an equal copy.
        EXPECT_EQ(simpc::find_rule(r.name), &r);
    }
    EXPECT_EQ(simpc::find_rule("no-such-rule"), nullptr);
}

// pointer-outside names the rules it kept from applying, in the finding and
// in the list of rules not applied, where no capture would help.
TEST(DiagnoseRegistry, PointerOutsideSaysWhatItKeptFromApplying)
{
    simpc::Capture c = healthy();
    // Head 40 lies outside the 32-byte output ring of port 3 at all captures. Its input ring stays
    // healthy, so the rules kept from applying must be the two output rules and no input rule.
    output(c, 2, V(6, {40, 0}));
    simpc::Diagnosis d = simpc::diagnose(c);
    ASSERT_FALSE(d.findings.empty());
    EXPECT_EQ(d.findings[0].not_applied, (std::vector<std::string>{"output-not-sent", "xoff-received"}));
    ASSERT_EQ(d.not_applied.size(), 2u);
    for (const auto& n : d.not_applied) {
        EXPECT_EQ(n.port, 3);
        EXPECT_EQ(n.why, "its output ring lies outside its bounds (pointer-outside)");
        // Empty because the trouble is in the values and not in how the capture was taken: a
        // longer series or /L would not let the rule apply.
        EXPECT_EQ(n.command, "");
    }
    // A fault outweighs the rules left open: the verdict is wrong, not unsure.
    EXPECT_EQ(d.verdict(), simpc::Diagnosis::kWrong);
}

// What the captures could not decide: one capture without /L lists every
// rule that needs more, why, and the MPSNAP command that lets it apply.
TEST(DiagnoseRegistry, RulesNotAppliedAndTheCommandThatAppliesThem)
{
    simpc::Capture c = healthy();
    // Cuts the steps but leaves c.count at 6. The suggested command below is therefore still /N:6,
    // the count the series was asked for.
    c.steps.resize(1);
    // The complement is an int after promotion, hence the cast back to the flags' 16 bits. The
    // flag goes together with the drivers' own line records, so that the capture agrees with
    // itself on having been taken without /L.
    c.flags &= uint16_t(~cf::kFlagLines);
    for (auto& d : c.steps[0].drivers) d.has_lines = false, d.lines.clear();
    simpc::Diagnosis d = simpc::diagnose(c);
    EXPECT_TRUE(d.findings.empty()) << simpc::diagnosis_text(d);
    // No finding is not the same as nothing wrong: with rules left undecided the verdict has to be
    // unsure.
    EXPECT_EQ(d.verdict(), simpc::Diagnosis::kUnsure);
    std::map<std::string, std::pair<std::string, std::string>> why;
    // Keyed by rule, so if a rule were listed for more than one place, the last entry would stand.
    for (const auto& n : d.not_applied) why[n.rule] = {n.why, n.command};
    for (const simpc::RuleInfo& r : simpc::diagnosis_rules()) {
        bool dovik = r.scope == simpc::Scope::dovik_driver || r.scope == simpc::Scope::dovik_port;
        bool veld = r.scope == simpc::Scope::veldrane_driver || r.scope == simpc::Scope::veldrane_port;
        // Rules that one capture without /L can decide, and rules about the site and not a driver,
        // must be absent from the list. A need other than these two does not put a rule on it,
        // since the capture still has its traffic.
        if (!(r.needs & (simpc::kNeedsCaptures | simpc::kNeedsLines)) || (!dovik && !veld)) {
            EXPECT_EQ(why.count(r.name), 0u) << r.name;
            continue;
        }
        // Has to come before the lookups with [], which would insert an empty entry for a missing
        // rule.
        ASSERT_EQ(why.count(r.name), 1u) << r.name;
        // The double need is tested first, because a rule with both bits would also match either
        // of the single ones.
        std::string want = (r.needs & simpc::kNeedsCaptures) && (r.needs & simpc::kNeedsLines) ? "needs 2 captures and /L"
                           : (r.needs & simpc::kNeedsCaptures)                                  ? "needs 2 captures"
                                                                                                : "needs /L";
        EXPECT_EQ(why[r.name].first, want) << r.name;
        EXPECT_EQ(why[r.name].second, std::string("MPSNAP /N:6 /I:1") +
                                          (r.needs & simpc::kNeedsLines ? " /L" : ""))
            << r.name;
    }
    std::string text = simpc::diagnosis_text(d);
    // The ten are the rules that need a second capture, /L or both. A new driver rule with either
    // need changes this number.
    EXPECT_NE(text.find("no fault or warning; 10 rules not applied"), std::string::npos) << text;
    EXPECT_NE(text.find("Not applied:\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("nothing wrong found"), std::string::npos) << text;
}

// What the series says of itself: stopped by Esc before its /N, taken with /P.
TEST(DiagnoseRegistry, SeriesStoppedEarlyAndPrivateAreSaid)
{
    simpc::Capture c = healthy();
    EXPECT_TRUE(simpc::diagnose(c).remarks.empty());
    // The end status 1 stands for a stop by Esc. The remark sets the captures present, 6, against
    // the count asked for, 10, so both fields are needed for its text.
    c.end_status = 1;
    c.count = 10;
    // Sets the flag alone; the traffic is still there, so at first the remark appears and no rule
    // is lost. The records go further down, in a second step.
    c.flags |= cf::kFlagPrivate;
    simpc::Diagnosis d = simpc::diagnose(c);
    EXPECT_EQ(d.remarks, (std::vector<std::string>{"the series was stopped by Esc after 6 captures of the 10 asked for (/N:10)",
                                                   "taken with /P: no traffic bytes and no last characters received and sent"}));
    std::string text = simpc::diagnosis_text(d);
    EXPECT_NE(text.find("\n  the series was stopped by Esc after 6 captures"), std::string::npos) << text;
    json j = simpc::diagnosis_json(d);
    EXPECT_EQ(j["site"]["stopped_early"], true);
    EXPECT_EQ(j["site"]["private"], true);
    EXPECT_EQ(j["site"]["asked"], 10);
    EXPECT_EQ(j["remarks"].size(), 2u);

    // Now the traffic is removed as /P would leave it, and xoff-received, which reads the received
    // bytes, becomes the one rule that cannot apply.
    for (auto& s : c.steps)
        for (auto& dr : s.drivers) dr.has_traffic = false, dr.traffic.clear();
    d = simpc::diagnose(c);
    ASSERT_EQ(d.not_applied.size(), 1u);
    EXPECT_EQ(d.not_applied[0].rule, "xoff-received");
    EXPECT_EQ(d.not_applied[0].why, "/P: no traffic");
    // The command repeats the series' own count, 10, and its /L, but leaves out /P, since that is
    // what withheld the traffic.
    EXPECT_EQ(d.not_applied[0].command, "MPSNAP /N:10 /I:1 /L");
    EXPECT_EQ(d.verdict(), simpc::Diagnosis::kUnsure);
}

// Alike but for the port: one group in the text, an entry a port in the
// JSON, the group's number beside each.
TEST(DiagnoseRegistry, FindingsAlikeButForThePortAreOneGroup)
{
    simpc::Capture c = healthy();
    // Indexes 0, 1 and 3 become ports 1, 2 and 4. The gap at port 3 checks that the group lists
    // its ports and does not write them as a range.
    for (size_t p : {0, 1, 3}) lines(c, p, 0x10);
    input(c, 2, kStill6);
    simpc::Diagnosis d = simpc::diagnose(c);
    ASSERT_EQ(d.groups.size(), 2u) << simpc::diagnosis_text(d);
    // Members are indexes into findings, where the fault of port 3 comes first, so the three
    // warnings are 1 to 3.
    EXPECT_EQ(d.groups[0].members, std::vector<size_t>{0});
    EXPECT_EQ(d.groups[1].members, (std::vector<size_t>{1, 2, 3}));
    EXPECT_EQ(d.place(d.groups[1]), "Dovik driver at 0400:0000, ports 1, 2, 4");
    std::string text = simpc::diagnosis_text(d);
    EXPECT_NE(text.find("\n2. WARNING Dovik driver at 0400:0000, ports 1, 2, 4: DSR is down (no handshaking on the port uses it) "
                        "[line-down]\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\n3. "), std::string::npos) << text;
    // The summary counts groups and gives the ports beside them: three line-down findings are one
    // warning.
    EXPECT_NE(text.find("1 fault, 1 warning (3 ports)"), std::string::npos) << text;
    json j = simpc::diagnosis_json(d);
    ASSERT_EQ(j["findings"].size(), 4u);
    // Group numbers in the JSON start at 1, as in the text, so groups[1] is written as 2.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(j["findings"][i]["group"], 2);
    EXPECT_EQ(j["findings"][3]["port"], 4);
}

// The JSON: its version, the verdict's counts, a finding's status and its
// captures and seconds as numbers, the evidence's values.
TEST(DiagnoseJson, NumbersBesideTheProse)
{
    simpc::Capture c = healthy();
    // Five bytes wait behind a head that stands at 0 for captures 1 to 3. The last two captures
    // have head and tail equal, an empty queue, so the head standing at 6 there is no new run.
    input(c, 1, {{0, 5}, {0, 5}, {0, 5}, {4, 6}, {6, 6}, {6, 6}});  // cleared at capture 4
    // The head is 2 at all six captures, but the queue is empty at the first two. The run
    // therefore starts at capture 3 and not at capture 1.
    input(c, 3, {{2, 2}, {2, 2}, {2, 9}, {2, 9}, {2, 10}, {2, 11}});  // still since capture 3
    simpc::Diagnosis d = simpc::diagnose(c);
    json j = simpc::diagnosis_json(d);
    EXPECT_EQ(j["version"], simpc::kDiagnosisJsonVersion);
    EXPECT_EQ(j["verdict"]["verdict"], "wrong");
    EXPECT_EQ(j["verdict"]["faults"], 1);
    EXPECT_EQ(j["verdict"]["warnings"], 1);
    ASSERT_EQ(j["findings"].size(), 2u) << j.dump(2);
    EXPECT_EQ(d.groups.size(), 2u);  // one rule, but one holds and one cleared
    const json& held = j["findings"][0];
    EXPECT_EQ(held["port"], 4);
    EXPECT_EQ(held["status"], "holds");
    EXPECT_EQ(held["captures"], json::array({3, 6}));
    // Capture 3 is index 2 in the list of seconds, which starts at 0 while capture numbers start
    // at 1.
    EXPECT_EQ(held["seconds"][0], d.seconds[2]);
    // The second piece of evidence is from the end of the run: tail 11 less head 2 gives 9 bytes.
    // At its start the fill was 7.
    EXPECT_EQ(held["evidence"][1]["values"]["fill"], 9);
    EXPECT_EQ(held["evidence"][1]["values"]["size"], 64);
    EXPECT_EQ(held["evidence"][0]["values"]["in_head"], 2);
    const json& cleared = j["findings"][1];
    EXPECT_EQ(cleared["port"], 2);
    EXPECT_EQ(cleared["severity"], "warning");
    EXPECT_EQ(cleared["status"], "cleared");
    EXPECT_EQ(cleared["captures"], json::array({1, 3}));
    EXPECT_EQ(j["site"]["stopped_early"], false);
    EXPECT_EQ(j["site"]["private"], false);
    EXPECT_EQ(j["rules"].size(), simpc::diagnosis_rules().size());
}

// --- capture bytes -------------------------------------------------------

// The capture's sections: each one's type, and where its body lies.
struct Section {
    // A section is ten bytes of header, made of type (2), length (4) and CRC (4), followed by the
    // body. Here body is the position in the file just after that header, and length counts the
    // body alone.
    uint16_t type;
    size_t body, length;
};
std::vector<Section> sections(const bytes& b)
{
    std::vector<Section> v;
    // Needs all ten header bytes to be present before reading them, so a shorter rest ends the
    // walk. A section with an empty body still moves it on by ten.
    for (size_t at = 0; at + 10 <= b.size();) {
        uint16_t type = uint16_t(b[at] | b[at + 1] << 8);
        uint32_t len;
        // Copied because the length may lie at an odd address. It is taken in the host's byte
        // order, so the tests expect a little-endian machine.
        std::memcpy(&len, &b[at + 2], 4);
        v.push_back({type, at + 10, len});
        at += 10 + len;
    }
    return v;
}
// Recomputes the CRC over the body and stores it in the last four header bytes, right before the
// body. Call it after the last change to a section, or the CRC no longer fits the bytes.
void fix_crc(bytes& b, const Section& s)
{
    uint32_t crc = uint32_t(crc32(0, &b[s.body], uInt(s.length)));
    std::memcpy(&b[s.body - 4], &crc, 4);
}
// Sets the bytes at linear address `at` in every capture's memory sections
// (from capture `from` on) and mends their CRCs.
void set_memory(bytes& b, uint32_t at, const bytes& v, size_t from = 0)
{
    size_t capture = 0;
    bool any = false;
    for (const Section& s : sections(b)) {
        // Memory sections do not carry a capture number; they belong to the capture section last
        // seen, so its number is kept while walking. Numbers start at 0.
        if (s.type == cf::kSecCapture) capture = size_t(b[s.body] | b[s.body + 1] << 8);
        // The fifth byte of the body is the memory space. Other spaces are skipped, because the
        // same address there would be different memory.
        if (s.type != cf::kSecMemory || capture < from || b[s.body + 4] != cf::kSpaceLow) continue;
        uint32_t addr;
        std::memcpy(&addr, &b[s.body], 4);
        // The body opens with six bytes, the address in the first four and the space after it; the
        // rest is memory.
        size_t n = s.length - 6;
        bool hit = false;
        for (size_t i = 0; i < v.size(); ++i)
            if (at + i >= addr && at + i < addr + n) b[s.body + 6 + (at + i - addr)] = v[i], hit = any = true;
        if (hit) fix_crc(b, s);
    }
    // Throws if not one byte found a place in any section, so a wrong address does not pass for a
    // damaged site that turned out healthy.
    if (!any) throw std::runtime_error("no memory section holds " + std::to_string(at));
}

// The site's damage, diagnosed: a board window that reads FFh throughout (a
// board gone from its address), a port's position past its ring, a chain
// that loops.  Each rule fires on the values it is written for and the
// others where their values still hold.
TEST(DiagnoseDamagedSite, WindowOfFFhPositionPastItsRingChainThatLoops)
{
    simpc::Capture healthy_c = healthy();
    // Taken from an undamaged parse. The window's segment is in the driver's record and not in the
    // window, so overwriting the window leaves it true.
    const uint32_t window = uint32_t(dovik(healthy_c, 0).window_seg) * 16;

    bytes ff = healthy_bytes();
    // Covers the 16 bytes before the port queues and the 16 bytes of each of the four ports, 80
    // bytes in all. Start and size of all eight rings then read FFFFh.
    set_memory(ff, window, bytes(16 + 16 * 4, 0xFF));
    set_memory(ff, window + kMessage, bytes(30, 0xFF));
    simpc::Capture c = parse_for_diagnosis(ff);
    simpc::Diagnosis d = simpc::diagnose(c);
    EXPECT_EQ(listed(d), (std::vector<std::string>{"pointer-outside 1 fault", "pointer-outside 2 fault", "pointer-outside 3 fault",
                                                   "pointer-outside 4 fault", "board-message - warning",
                                                   "damaged-values - warning"}))
        << simpc::diagnosis_text(d);
    // The four ports are damaged alike and form one group; the message and the damaged values are
    // the other two.
    EXPECT_EQ(d.groups.size(), 3u);
    EXPECT_NE(simpc::diagnosis_text(d).find("input ring of 65535 bytes at FFFFh runs past the window's 64 KB"), std::string::npos)
        << simpc::diagnosis_text(d);

    // Port 3's output tail at 0300h in a ring of 32 bytes, from capture 4 on.
    bytes past = healthy_bytes();
    // Follows the capture number as set_memory does, since a ports section does not tell which
    // capture it is from. Skipping numbers below 3 leaves captures 1 to 3 healthy.
    size_t capture = 0;
    for (const Section& s : sections(past)) {
        if (s.type == cf::kSecCapture) capture = size_t(past[s.body] | past[s.body + 1] << 8);
        if (s.type != cf::kSecDovikPorts || capture < 3) continue;
        // Steps over two port samples to reach the third port, then to its output tail. The
        // offsets come from the format's own structs, so they follow a change of layout.
        size_t at = s.body + offsetof(cf::dovik_ports_rec, port) + 2 * sizeof(cf::port_sample) + offsetof(cf::port_sample, out_tail);
        // 0300h, low byte first. That is 768 in a ring of 32 bytes.
        past[at] = 0x00, past[at + 1] = 0x03;
        fix_crc(past, s);
    }
    c = parse_for_diagnosis(past);
    d = simpc::diagnose(c);
    EXPECT_EQ(listed(d), (std::vector<std::string>{"pointer-outside 3 fault", "damaged-values - warning"}))
        << simpc::diagnosis_text(d);
    EXPECT_NE(simpc::diagnosis_text(d).find("output head 0000, tail 0300 in a ring of 32 bytes at capture 4"), std::string::npos)
        << simpc::diagnosis_text(d);

    bytes loop = healthy_bytes();
    for (const Section& s : sections(loop))
        if (s.type == cf::kSecChain) loop[s.body + offsetof(cf::chain_rec, end)] = cf::kChainLoops, fix_crc(loop, s);
    c = parse_for_diagnosis(loop);
    EXPECT_EQ(listed(simpc::diagnose(c)), std::vector<std::string>{"chain-end - fault"});
}

// A board's message in CP437 with bytes of 80h and above: valid UTF-8 in the
// JSON (their characters, the raw bytes beside in hex), and the warning.
TEST(DiagnoseJson, MessageBytesAboveAsciiAreItsCharacters)
{
    simpc::Capture h = healthy();
    bytes b = healthy_bytes();
    // In CP437 B0h is a light shade, DBh a full block and 82h an e with acute, which gives the
    // three characters expected below. The zero ends the message and is in neither form of the
    // output.
    set_memory(b, uint32_t(dovik(h, 0).window_seg) * 16 + kMessage, {'F', 'W', ' ', 0xB0, 0xDB, 0x82, 0x00});
    std::string file = test::write_temp(b, "cp437.dat");
    auto r = test::simpc({"--diagnose", file, "--json"});
    // Exit code 1 for a warning alone: the message is shown readably, but bytes above 7Eh are
    // still reported.
    EXPECT_EQ(r.code, 1) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["drivers"][0]["message"], "FW \u2591\u2588\u00e9");
    EXPECT_EQ(j["drivers"][0]["message_bytes"], "46 57 20 B0 DB 82");
    EXPECT_EQ(j["findings"][0]["rule"], "board-message");
    // The evidence names the first byte that is not plain text, as a JSON number and not as hex
    // text.
    EXPECT_EQ(j["findings"][0]["evidence"][0]["values"]["byte"], 0xB0);
}

// The command's exit codes by the verdict: 0 nothing wrong with every rule
// applied, 1 a fault or a warning, 2 neither but rules not applied or
// notes, 123 a file that is not readable.
TEST(DiagnoseCommand, ExitCodeByTheVerdict)
{
    std::string clean = test::write_temp(healthy_bytes(), "clean6.dat");
    auto r = test::simpc({"--diagnose", clean});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("nothing wrong found, every rule applied"), std::string::npos) << r.out;

    // The board never answers, but without /L the capture holds no line-state request that could
    // show it. So the outcome is unsure with exit code 2, and not a board-silent fault.
    bytes one = snap_bytes({{"os", json::object()}, {"dovik", {{"nports", 4}, {"never_answers", true}}}}, "/N:1");
    r = test::simpc({"--diagnose", test::write_temp(one, "one.dat")});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    // What is missing here is /L, so the suggested command keeps the single capture, /N:1.
    EXPECT_NE(r.out.find("board-silent, carrier-down, handshake-line, line-down (Dovik driver at 0400:0000): needs /L; "
                         "MPSNAP /N:1 /I:1 /L lets them apply"),
              std::string::npos)
        << r.out;
    // Here the count is what falls short, so it is raised from 1 to 3. /L is not added, as these
    // rules do not need it.
    EXPECT_NE(r.out.find("lock-held, reader-waits, input-not-read, output-not-sent (Dovik driver at 0400:0000): needs 2 "
                         "captures; MPSNAP /N:3 /I:1 lets them apply"),
              std::string::npos)
        << r.out;
    // The exit code follows the verdict and not the output format, so --json gives the same 2.
    r = test::simpc({"--diagnose", test::write_temp(one, "one.dat"), "--json"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(json::parse(r.out)["verdict"]["verdict"], "unsure");
}

}  // namespace
