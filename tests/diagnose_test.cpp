// simpc --diagnose: each rule on a machine that makes it fire and on one
// that does not (mpsnap captures the machine in the simulated PC, the
// diagnosis reads the file), a healthy site found clean, small fixtures of
// what a simulated machine cannot make, and the command's exit codes, text
// and JSON.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "harness.h"
#include "simpc/capture/capture.h"
#include "simpc/desk/diagnose.h"
#include "simpc/desk/diagnose_output.h"
#include "simpc_run.h"

namespace {

using json = nlohmann::json;

// mpsnap in the machine; its capture file read back.
simpc::Capture capture_of(const json& sc, const std::string& tail, std::vector<uint8_t>* bytes = nullptr)
{
    simpc::Simulation sim(sc);
    sim.machine().set_tracing(false);
    sim.run(test::exe("mpsnap"), tail);
    EXPECT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    const auto* f = sim.dos().file("C:\\MPSNAP.DAT");
    if (!f) throw std::runtime_error("no C:\\MPSNAP.DAT: " + sim.dos().stdout_bytes());
    if (bytes) *bytes = *f;
    return simpc::parse_capture(*f, "MPSNAP.DAT");
}

// The findings as "rule port" (port as the monitor shows it, "-" for none).
std::multiset<std::string> findings(const simpc::Diagnosis& d)
{
    std::multiset<std::string> s;
    for (const auto& f : d.findings) s.insert(f.rule + " " + (f.port < 0 ? std::string("-") : std::to_string(f.port)));
    return s;
}

std::string all_text(const simpc::Diagnosis& d) { return simpc::diagnosis_text(d); }

json dovik(json fields) { return {{"os", json::object()}, {"dovik", std::move(fields)}}; }
json reader_on(int port, int rx, int read) { return {{"port", port}, {"rx_per_s", rx}, {"read_per_s", read}}; }
json writer_on(int port, int write, int tx) { return {{"port", port}, {"write_per_s", write}, {"tx_per_s", tx}, {"writer", true}}; }

struct Case {
    const char* name;
    json machine;
    const char* tail;
    std::multiset<std::string> expected;
    const char* says = "";  // a text the finding's line or evidence holds
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const char* const kThree = "/N:3 /I:2", *const kThreeL = "/N:3 /I:2 /L";

const Case kCases[] = {
    // Input: data waiting, the host pointer still; not when it is read.
    {"input_not_read", dovik({{"nports", 4}, {"traffic", {reader_on(1, 50, 0)}}}), kThree, {"input-not-read 2"},
     "host pointer 0000 at captures 2 to 3"},
    {"input_read", dovik({{"nports", 4}, {"traffic", {reader_on(1, 50, 100)}}}), kThree, {}},
    // A reader said to wait while data is there; a reader waiting on an empty queue is normal.
    {"reader_waits_with_data", dovik({{"nports", 4}, {"input_wait", {0, 1, 0}}, {"traffic", {reader_on(1, 50, 0)}}}),
     kThree, {"reader-waits 2"}, "Reader Waits: Yes"},
    {"reader_waits_on_empty", dovik({{"nports", 4}, {"input_wait", {0, 1, 0}}}), kThree, {}},
    // Output held, with the cause the capture shows.
    {"output_held_by_cts",
     dovik({{"nports", 4}, {"mu_prot", {0, 2}}, {"line_bits", {0, 1, 0}}, {"traffic", {writer_on(1, 300, 0)}}}), kThreeL,
     {"output-not-sent 2"}, "CTS is down and the port uses RTS/CTS handshaking"},
    {"output_held_by_dsr",
     dovik({{"nports", 4}, {"mu_prot", {0, 1}}, {"line_bits", {0, 0x10, 0}}, {"traffic", {writer_on(1, 300, 0)}}}), kThreeL,
     {"output-not-sent 2"}, "DSR is down and the port uses DTR/DSR handshaking"},
    {"output_held_with_xon", dovik({{"nports", 4}, {"mu_prot", {0, 4}}, {"traffic", {writer_on(1, 300, 0)}}}), kThree,
     {"output-not-sent 2"}, "an XOFF from the device may hold it"},
    {"output_held_no_cause", dovik({{"nports", 4}, {"traffic", {writer_on(1, 300, 0)}}}), kThree, {"output-not-sent 2"},
     "Writer Waits: Yes, on a full queue"},
    // The device's XOFF among the bytes the port received, bytes in the
    // output queue: as the cause of output that does not leave, and alone
    // (a board that sends on regardless).
    {"xoff_holds_output",
     dovik({{"nports", 4},
            {"mu_prot", {0, 0, 4}},
            {"traffic",
             {{{"port", 2}, {"rx_per_s", 5}, {"rx_data", "ab\u0013"}, {"read_per_s", 100}, {"write_per_s", 300}, {"tx_per_s", 0},
               {"writer", true}}}}}),
     kThree, {"output-not-sent 3"}, "the device sent XOFF (13h), no XON since"},
    {"xoff_received",
     dovik({{"nports", 4},
            {"mu_prot", {0, 0, 4}},
            {"traffic",
             {{{"port", 2}, {"rx_per_s", 5}, {"rx_data", "ab\u0013"}, {"read_per_s", 100}, {"write_per_s", 300},
               {"tx_per_s", 100}, {"writer", true}}}}}),
     kThree, {"xoff-received 3"}, "the last flow-control byte received is XOFF (13h)"},
    {"output_moving", dovik({{"nports", 4}, {"traffic", {writer_on(1, 300, 600)}}}), kThree, {}},
    // Line signals: CD down on a console, not on a printer port; a handshake's line; the others.
    {"carrier_down_console", dovik({{"nports", 4}, {"mu_vs", {0, 1, 0}}, {"line_bits", {0, 4, 0}}}), kThreeL,
     {"carrier-down 2"}},
    {"carrier_down_printer", dovik({{"nports", 4}, {"mu_vs", {0, 0}}, {"line_bits", {0, 4, 0}}}), kThreeL, {}},
    {"cts_down_rts_cts_idle", dovik({{"nports", 4}, {"mu_prot", {0, 2, 0}}, {"line_bits", {0, 1, 0}}}), kThreeL,
     {"handshake-line 2"}},
    {"dsr_down_no_handshake", dovik({{"nports", 4}, {"line_bits", {0, 0x10, 0}}}), kThreeL, {"line-down 2"}},
    {"line_changes", dovik({{"nports", 4}, {"line_changes", {{{"at_ms", 3000}, {"port", 2}, {"bits", 1}}}}}), kThreeL,
     {"line-down 3", "line-changes 3"}, "CTS went down between capture 2"},
    {"lines_not_asked", dovik({{"nports", 4}, {"mu_vs", {0, 1, 0}}, {"line_bits", {0, 4, 0}}}), kThree, {}},
    // The board and the driver.
    {"lock_held", dovik({{"nports", 4}, {"driver_lock", {{"first_ms", 0}, {"forever", true}}}}), kThree, {"lock-held -"},
     "master_lock FFh at captures 1 to 3"},
    {"lock_taken_now_and_then", dovik({{"nports", 4}, {"driver_lock", {{"every_ms", 3000}, {"hold_ms", 20}}}}), kThreeL, {}},
    {"board_never_answers", dovik({{"nports", 4}, {"never_answers", true}}), kThreeL, {"board-silent -"},
     "\"No reply from board\""},
    {"board_never_takes", dovik({{"nports", 4}, {"never_takes", true}}), kThreeL, {"board-silent -"}, "does not take"},
    {"board_silent_not_asked", dovik({{"nports", 4}, {"never_answers", true}}), kThree, {}},
    {"message_empty", dovik({{"nports", 4}, {"message", ""}}), kThree, {"board-message -"}, "empty"},
    {"message_unterminated", dovik({{"nports", 4}, {"message", "Corvane"}, {"message_unterminated", true}}), kThree,
     {"board-message -"}, "without its end"},
    {"port_count_past_tables", dovik({{"nports", 32}, {"nports_field", 40}}), kThree, {"port-count -"}, "40 ports"},
    // Veldrane: a blocked reason held, the transmit space stuck; not when it moves.
    {"veldrane_xoff",
     {{"os", json::object()},
      {"veldrane", {{"nports", 4}, {"diag1", {0, 4, 0}}, {"transmit_space", {1024, 100, 1024}}, {"transmit_rate", {100, 0, 100}}}}},
     kThree, {"port-blocked 1"}, "Transmit Blocked \"Yes rcvd XOFF\" at captures 1 to 3"},
    {"veldrane_dcd_first_wins",
     {{"os", json::object()}, {"veldrane", {{"nports", 4}, {"diag2", {0, 0, 0xC0, 0}}, {"diag3", {0, 0, 0x20, 0}}}}}, kThree,
     {"port-blocked 2"}, "DCD is down"},
    {"veldrane_blocked_one_capture",
     {{"os", json::object()}, {"veldrane", {{"nports", 4}, {"diag1", {0, 4, 0}}}}}, "/N:1", {"port-blocked 1"},
     "the only capture"},
    {"veldrane_transmit_stuck",
     {{"os", json::object()}, {"veldrane", {{"nports", 4}, {"transmit_space", {1024, 100, 1024}}, {"transmit_rate", {100, 0, 100}}}}},
     kThree, {"transmit-stuck 1"}, "Trans Space 0064"},
    {"veldrane_transmit_moving",
     {{"os", json::object()}, {"veldrane", {{"nports", 4}, {"transmit_space", {1024, 100, 1024}}, {"transmit_rate", 100}}}},
     kThree, {}},
    // A board at or above 1 MB: its window record and message in the view at window_seg.
    {"board_above_1mb_healthy", dovik({{"nports", 4}, {"board_address", "0x100000"}}), kThreeL, {}},
    {"board_above_1mb_port_not_read",
     dovik({{"nports", 4}, {"board_address", "0x110000"}, {"traffic", {reader_on(1, 50, 0)}}}), kThreeL, {"input-not-read 2"}},
    // Every Veldrane port holding bytes that never leave.
    {"veldrane_all_ports_stuck", {{"os", json::object()}, {"veldrane", {{"nports", 8}, {"transmit_space", 100}}}}, kThree,
     {"transmit-stuck 0", "transmit-stuck 1", "transmit-stuck 2", "transmit-stuck 3", "transmit-stuck 4", "transmit-stuck 5",
      "transmit-stuck 6", "transmit-stuck 7"},
     "ports 0 to 7: transmit space stuck: 924 bytes wait to be sent and none leave"},
    // The site.
    {"no_driver", {{"os", json::object()}}, "", {"no-driver -"}, "NUL, CON"},
    {"plain_dos", json::object(), "", {"not-multiuser -", "no-driver -"}},
    {"two_dovik_drivers", {{"os", json::object()}, {"dovik", {{{"nports", 4}}, {{"nports", 4}, {"board_address", "0xC8000"}}}}}, "", {"two-drivers -"}},
};

class DiagnoseRule : public ::testing::TestWithParam<Case> {};

TEST_P(DiagnoseRule, FindsWhatTheMachineHas)
{
    const Case& c = GetParam();
    simpc::Capture cap = capture_of(c.machine, c.tail);
    simpc::Diagnosis d = simpc::diagnose(cap);
    EXPECT_EQ(findings(d), c.expected) << all_text(d);
    EXPECT_NE(all_text(d).find(c.says), std::string::npos) << all_text(d);
}

INSTANTIATE_TEST_SUITE_P(Rules, DiagnoseRule, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every rule is written down, and every rule the code knows fires in a case above.
TEST(Diagnose, EveryRuleIsDocumentedAndTriggered)
{
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/docs/diagnose.md");
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> triggered;
    for (const Case& c : kCases)
        for (const auto& f : c.expected) triggered.insert(f.substr(0, f.find(' ')));
    for (const simpc::RuleInfo& info : simpc::diagnosis_rules()) {
        std::string r = info.name;
        EXPECT_NE(doc.find("### `" + r + "`"), std::string::npos) << r << " is not in docs/diagnose.md";
        // A damaged site's values no simulated machine holds: diagnose_rules_test makes them.
        EXPECT_TRUE(triggered.count(r) || r == "pointer-outside" || r == "chain-end" || r == "damaged-values")
            << r << " has no case";
    }
}

// The default machines that are healthy: mpsnap's own with /L, clean with
// every rule applied; dovikx's taken without the line states (its line
// states show faults on purpose): no fault or warning, the line rules not
// applied.
TEST(Diagnose, HealthySitesAreClean)
{
    json sc = simpc::load_scenario(std::string(TEST_SOURCE_DIR) + "/scenarios/mpsnap.json");
    sc.erase("keys");
    simpc::Capture c = capture_of(sc, kThreeL);
    simpc::Diagnosis d = simpc::diagnose(c);
    EXPECT_TRUE(d.findings.empty()) << all_text(d);
    EXPECT_EQ(d.verdict(), simpc::Diagnosis::kClean) << all_text(d);
    EXPECT_NE(all_text(d).find("nothing wrong found"), std::string::npos);

    sc = simpc::load_scenario(std::string(TEST_SOURCE_DIR) + "/scenarios/dovikx.json");
    sc.erase("keys");
    simpc::Capture without = capture_of(sc, kThree);
    d = simpc::diagnose(without);
    EXPECT_TRUE(d.findings.empty()) << all_text(d);
    EXPECT_EQ(d.verdict(), simpc::Diagnosis::kUnsure);
    std::set<std::string> not_applied;
    for (const auto& n : d.not_applied) not_applied.insert(n.rule + ": " + n.why);
    EXPECT_EQ(not_applied, (std::set<std::string>{"board-silent: needs /L", "carrier-down: needs /L", "handshake-line: needs /L",
                                                  "line-down: needs /L", "line-changes: needs /L"}));
    EXPECT_EQ(all_text(d).find("nothing wrong found"), std::string::npos) << all_text(d);
}

// What no simulated machine makes, as fixtures: a sample's pointer past its
// ring, a chain that loops.
TEST(Diagnose, PointerOutsideItsRingAndChainLoop)
{
    simpc::Capture c = capture_of(dovik({{"nports", 4}, {"input_size", 64}}), "/N:2");
    EXPECT_TRUE(simpc::diagnose(c).findings.empty());
    c.steps[1].drivers[0].samples[2].in_tail = 64;  // the ring is 0 to 63
    c.chain_end = 2;
    simpc::Diagnosis d = simpc::diagnose(c);
    EXPECT_EQ(findings(d), (std::multiset<std::string>{"pointer-outside 3", "chain-end -"})) << all_text(d);
    EXPECT_NE(all_text(d).find("input head 0000, tail 0040 in a ring of 64 bytes at capture 2"), std::string::npos)
        << all_text(d);
}

// The command: text, JSON and exit codes (0 clean with every rule applied, 1 a finding, 123 unreadable).
TEST(Diagnose, CommandExitCodesTextAndJson)
{
    std::vector<uint8_t> bytes;
    capture_of(dovik({{"nports", 4}, {"traffic", {reader_on(1, 50, 0)}}}), kThree, &bytes);
    std::string faulty = test::write_temp(bytes, "faulty.dat");
    capture_of(dovik({{"nports", 4}}), kThreeL, &bytes);
    std::string clean = test::write_temp(bytes, "clean.dat");
    bytes.resize(bytes.size() - 3);
    std::string cut = test::write_temp(bytes, "cut.dat");

    auto r = test::simpc({"--diagnose", faulty});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.out.find("1. FAULT Dovik driver at 0400:0000, port 2: input waits that the system does not read"),
              std::string::npos)
        << r.out;
    r = test::simpc({"--diagnose", faulty, "--json"});
    EXPECT_EQ(r.code, 1) << r.err;
    json j = json::parse(r.out);
    ASSERT_EQ(j["findings"].size(), 1u);
    EXPECT_EQ(j["findings"][0]["rule"], "input-not-read");
    EXPECT_EQ(j["findings"][0]["port"], 2);
    EXPECT_EQ(j["findings"][0]["severity"], "fault");
    EXPECT_EQ(j["drivers"][j["findings"][0]["driver"].get<int>()]["kind"], "dovik");
    EXPECT_EQ(j["site"]["captures"], 3);

    r = test::simpc({"--diagnose", clean});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    r = test::simpc({"--diagnose", clean, "--json"});
    EXPECT_EQ(json::parse(r.out)["findings"], json::array());

    r = test::simpc({"--diagnose", cut});
    EXPECT_EQ(r.code, 123);
    EXPECT_NE(r.err.find("cut.dat"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace

namespace {

// The replay can begin at a later capture (the report's screens are those
// of the last one): its state from the start (all keys come before the
// second capture's time), and a capture the file does not hold refused.
TEST(Diagnose, ReplayBeginsAtALaterCapture)
{
    std::vector<uint8_t> bytes;
    simpc::Capture c = capture_of(dovik({{"nports", 4}, {"traffic", {reader_on(1, 50, 0)}}}), kThree, &bytes);
    std::string file = test::write_temp(bytes, "later.dat");
    uint16_t first = c.steps[0].drivers[0].samples[1].in_tail, last = c.steps[2].drivers[0].samples[1].in_tail;
    ASSERT_NE(first, last);
    auto at_esc = [&](json from) {
        json sc = {{"capture", file},
                   {"keys", {{{"key", "Space"}, {"at_ms", 300}}, {{"key", "Enter"}, {"at_ms", 600}},
                             {{"key", "PgDn"}, {"at_ms", 900}}, {{"key", "Esc"}, {"at_ms", 1300}}}}};
        if (!from.is_null()) sc["capture_from"] = from;
        simpc::Simulation sim(sc);
        std::string shot;
        int keys = 0;
        sim.bios().on_key_seen = [&](const simpc::Key&) {
            if (++keys == 4) shot = sim.screen_text();
        };
        sim.run(test::exe("dovikx"));
        return shot;
    };
    char want_first[32], want_last[32];
    std::snprintf(want_first, sizeof want_first, "Board ptr......%04X", first);
    std::snprintf(want_last, sizeof want_last, "Board ptr......%04X", last);
    EXPECT_NE(at_esc(nullptr).find(want_first), std::string::npos) << at_esc(nullptr);
    EXPECT_NE(at_esc(3).find(want_last), std::string::npos) << at_esc(3);
    EXPECT_THROW(simpc::Simulation(json{{"capture", file}, {"capture_from", 4}}), simpc::CaptureError);
    EXPECT_THROW(simpc::Simulation(json{{"capture_from", 1}}), simpc::ScenarioError);
}

}  // namespace
