// mpsnap end to end: the real MPSNAP.EXE in the simulated PC.  Its command
// line and exit codes, the file it leaves (or does not), what it captures on
// plain DOS and without a driver, Esc, its masked spans and file sizes.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"
#include "simpc/capture.h"
#include "simpc/machine/os.h"

namespace {

using json = nlohmann::json;

json key(const std::string& name, uint64_t at_ms) { return {{"key", name}, {"at_ms", at_ms}}; }

json site()
{
    return {{"os", json::object()}, {"dovik", {{"nports", 4}}}, {"veldrane", {{"nports", 6}}}};
}

struct SnapRun {
    int code;
    std::string out;
    const std::vector<uint8_t>* file;
    std::unique_ptr<simpc::Simulation> sim;
};

SnapRun mpsnap(const json& sc, const std::string& tail, const std::string& file = "C:\\MPSNAP.DAT")
{
    SnapRun r;
    r.sim = std::make_unique<simpc::Simulation>(sc);
    r.sim->run(test::exe("mpsnap"), tail);
    EXPECT_TRUE(r.sim->machine().exited()) << r.sim->machine().stop_reason();
    r.code = r.sim->machine().exit_code();
    r.out = r.sim->dos().stdout_bytes();
    r.file = r.sim->dos().file(file);
    return r;
}

simpc::Capture parsed(const SnapRun& r, const char* name)
{
    EXPECT_NE(r.file, nullptr) << r.out;
    if (!r.file) return {};
    return simpc::parse_capture(*r.file, name);
}

// Exit code 1 and no file for a bad command line; the help (exit 0) for
// /H and /?; options in either case and any order.
TEST(Mpsnap, CommandLine)
{
    struct Line {
        const char* tail;
        int code;
        const char* says;  // in its output
    };
    const Line lines[] = {
        {"/X", 1, "unknown option"},       {"/N:0", 1, "/N:count"},   {"/N:101", 1, "/N:count"},
        {"/N:", 1, "/N:count"},            {"/N5", 1, "/N:count"},    {"/N:2x", 1, "/N:count"},
        {"/I:0", 1, "/I:seconds"},         {"/I:3601", 1, "/I:seconds"}, {"A.DAT B.DAT", 1, "one file only"},
        {"/L2", 1, "unknown option"},      {"/H", 0, "MPSNAP [/N:count]"}, {"/?", 0, "MPSNAP [/N:count]"},
        {"/h /x", 0, "MPSNAP [/N:count]"}, {"/x /h", 1, "unknown option"},
    };
    for (const Line& l : lines) {
        SnapRun r = mpsnap(site(), l.tail);
        EXPECT_EQ(r.code, l.code) << l.tail << ": " << r.out;
        EXPECT_NE(r.out.find(l.says), std::string::npos) << l.tail << ": " << r.out;
        EXPECT_EQ(r.file, nullptr) << l.tail << ": a file was written";
    }
    // A file in a directory that does not exist: DOS's error 3, and no file.
    SnapRun nodir = mpsnap(site(), "C:\\NODIR\\X.DAT", "C:\\NODIR\\X.DAT");
    EXPECT_EQ(nodir.code, 3) << nodir.out;
    EXPECT_EQ(nodir.file, nullptr);
    // Lower case, any order, a file name of its own.
    SnapRun r = mpsnap(site(), "snap1.dat /i:1 /l /n:2", "C:\\SNAP1.DAT");
    EXPECT_EQ(r.code, 0) << r.out;
    simpc::Capture c = parsed(r, "SNAP1.DAT");
    EXPECT_EQ(c.steps.size(), 2u);
    EXPECT_EQ(c.flags & 1, 1);
    EXPECT_EQ(c.count, 2);
    EXPECT_NE(r.out.find("snap1.dat: 2 captures, " + std::to_string(r.file ? r.file->size() : 0) + " bytes"),
              std::string::npos)
        << r.out;
}

// One line a driver (where, ports, captured) and one for the file; the
// capture holds both drivers, the chain as the system links it and SYSDAT.
TEST(Mpsnap, CapturesBothDriversTheChainAndTheSystem)
{
    SnapRun r = mpsnap(site(), "");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("MPSNAP: Dovik driver at 0400:0000, 4 ports, captured\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MPSNAP: Veldrane driver at 0200:0040, 6 ports, captured\r\n"), std::string::npos) << r.out;
    simpc::Capture c = parsed(r, "MPSNAP.DAT");
    EXPECT_TRUE(c.complete);
    EXPECT_TRUE(c.multiuser);
    EXPECT_EQ(c.sysdat_seg, simpc::MultiuserOs::kSysdatSeg);
    auto chain = r.sim->device<simpc::MultiuserOs>()->chain();
    ASSERT_EQ(c.chain.size(), chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        EXPECT_EQ(c.chain[i].seg, chain[i].first);
        EXPECT_EQ(c.chain[i].off, chain[i].second);
    }
    ASSERT_EQ(c.steps.size(), 1u);
    ASSERT_EQ(c.steps[0].drivers.size(), 2u);
    EXPECT_EQ(c.steps[0].drivers[0].kind, simpc::capture::kDovik);
    EXPECT_EQ(c.steps[0].drivers[0].samples.size(), 4u);
    EXPECT_FALSE(c.steps[0].drivers[0].has_lines) << "no request without /L";
    EXPECT_EQ(c.steps[0].drivers[1].kind, simpc::capture::kVeldrane);
    EXPECT_EQ(c.steps[0].drivers[1].diag.size(), 6u);
    EXPECT_FALSE(c.steps[0].drivers[1].has_msr);
    // SYSDAT among the memory, as it stands.
    bool sysdat = false;
    for (const auto& b : c.steps[0].blocks)
        if (b.address == simpc::MultiuserOs::kSysdatSeg * 16u && b.bytes.size() == 218) sysdat = true;
    EXPECT_TRUE(sysdat);
}

// Without /L nothing is posted to the board and function 9 is never called.
TEST(Mpsnap, WithoutLMakesNoRequestThatCouldStallAPort)
{
    SnapRun r = mpsnap(site(), "");
    ASSERT_EQ(r.code, 0);
    for (const auto& t : r.sim->machine().trace_log()) {
        EXPECT_EQ(t.text.find("Dovik board: request"), std::string::npos) << t.text;
        EXPECT_EQ(t.text.find("function 09h"), std::string::npos) << t.text;
    }
    SnapRun l = mpsnap(site(), "/L");
    ASSERT_EQ(l.code, 0);
    int requests = 0, msr = 0;
    for (const auto& t : l.sim->machine().trace_log()) {
        requests += t.text.find("Dovik board: request 11") != std::string::npos;
        msr += t.text.find("function 09h") != std::string::npos;
    }
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(msr, 6);
}

// No driver in the chain: exit 2, the file all the same, its chain and the
// system's values telling why.  Plain DOS: the DOS chain and version, exit 2.
TEST(Mpsnap, NoDriverAndPlainDosStillLeaveAFile)
{
    SnapRun none = mpsnap({{"os", json::object()}}, "");
    EXPECT_EQ(none.code, 2) << none.out;
    EXPECT_NE(none.out.find("no Dovik or Veldrane driver"), std::string::npos) << none.out;
    simpc::Capture c = parsed(none, "MPSNAP.DAT");
    EXPECT_TRUE(c.multiuser);
    EXPECT_EQ(c.chain.size(), 11u) << "the system's own headers";
    ASSERT_EQ(c.steps.size(), 1u);
    EXPECT_TRUE(c.steps[0].drivers.empty());

    SnapRun dos = mpsnap(json::object(), "");
    EXPECT_EQ(dos.code, 2) << dos.out;
    EXPECT_NE(dos.out.find("not IMS REAL/32 or MDOS"), std::string::npos) << dos.out;
    simpc::Capture p = parsed(dos, "MPSNAP.DAT");
    EXPECT_FALSE(p.multiuser);
    EXPECT_EQ(p.chain_source, 1) << "DOS's NUL device";
    EXPECT_EQ(p.dos_version, 0x0006);
    ASSERT_GE(p.chain.size(), 2u);
    EXPECT_EQ(std::string(p.chain[0].bytes.begin() + 10, p.chain[0].bytes.end()), "NUL     ");
    EXPECT_EQ(std::string(p.chain[1].bytes.begin() + 10, p.chain[1].bytes.end()), "CON     ");
}

// A file that cannot be written in full: exit 3 and no file left behind.
TEST(Mpsnap, WriteFailureLeavesNoFile)
{
    json full = site();
    full["drives"] = {{"C", {{"fill_after", 2000}}}};
    SnapRun r = mpsnap(full, "");
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(r.file, nullptr) << "the part written is deleted";
    EXPECT_NE(r.out.find("cannot write MPSNAP.DAT"), std::string::npos) << r.out;

    SnapRun bad = mpsnap(site(), "Q:\\SNAP.DAT", "Q:\\SNAP.DAT");
    EXPECT_EQ(bad.code, 3) << bad.out;
    EXPECT_EQ(bad.file, nullptr);
}

// A board above 1 MB whose remap memory cannot be had: what the window
// shows is captured, the line says the rest is missing, the exit code is 0.
TEST(Mpsnap, NoMemoryForTheRemapCapturesWhatTheWindowShows)
{
    json sc = {{"os", json::object()},
               {"dovik", {{"nports", 2}, {"board_address", "0x200000"}}},
               {"dos", {{"fail_alloc", {(69631 + 15) / 16}}}}};
    SnapRun r = mpsnap(sc, "");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("2 ports, captured in part (no memory for the remap)"), std::string::npos) << r.out;
    simpc::Capture c = parsed(r, "MPSNAP.DAT");
    ASSERT_EQ(c.steps.size(), 1u);
    size_t low = 0, board = 0;
    for (const auto& b : c.steps[0].blocks) (b.space ? board : low) += 1;
    EXPECT_EQ(board, 0u);
    EXPECT_GE(low, 4u) << "SYSDAT, the driver data, the window record, the message";
    EXPECT_FALSE(c.steps[0].drivers.at(0).has_traffic) << "the traffic is read through the remap";
    EXPECT_EQ(c.steps[0].drivers.at(0).samples.size(), 2u);
}

// Esc during the wait stops: the captures taken are kept, marked stopped.
TEST(Mpsnap, EscStopsEarlyAndKeepsWhatWasCaptured)
{
    json sc = site();
    sc["keys"] = json::array({key("x", 300), key("Esc", 1600)});
    SnapRun r = mpsnap(sc, "/N:10 /I:1");
    EXPECT_EQ(r.code, 0) << r.out;
    simpc::Capture c = parsed(r, "MPSNAP.DAT");
    EXPECT_EQ(c.steps.size(), 2u);
    EXPECT_EQ(c.end_status, 1);
    EXPECT_TRUE(c.complete);
}

// The figures: each port's sample one masked span of 7 instructions (six
// reads and the unmasking, as the port page takes it); each remapped block
// one span that holds both refresh calls and the release (one for each
// port's traffic, as long as the dump's); file sizes, against their goals.
TEST(Mpsnap, MaskedSpansAndFileSizes)
{
    json hi = {{"os", json::object()}, {"dovik", {{"nports", 16}, {"board_address", "0x200000"}}}};
    simpc::Simulation sim(hi);
    sim.machine().set_precise(true);
    sim.machine().track_masked_spans(true);
    sim.run(test::exe("mpsnap"));
    ASSERT_EQ(sim.machine().exit_code(), 0) << sim.dos().stdout_bytes();
    size_t samples = 0, remaps = 0;
    uint64_t longest = 0;
    for (const auto& s : sim.machine().masked_spans()) {
        if (s.calls.empty()) {
            EXPECT_EQ(s.length_instructions, 7u);
            ++samples;
        } else {
            ASSERT_EQ(s.calls.size(), 3u);
            EXPECT_EQ(s.calls[0].substr(0, 7), "INT E0h");
            EXPECT_EQ(s.calls[1].substr(0, 7), "INT E0h");
            EXPECT_EQ(s.calls[2].substr(0, 15), "INT 21h AX=4900");
            longest = std::max(longest, s.length_instructions);
            ++remaps;
        }
    }
    EXPECT_EQ(samples, 16u);
    EXPECT_EQ(remaps, 16u);  // a port's traffic each
    EXPECT_LT(longest, 3000u) << "as short as the dump's own remapped capture (2,330)";
    std::printf("mpsnap: %zu port samples of 7 instructions masked; %zu remapped blocks, the longest %llu "
                "instructions masked\n",
                samples, remaps, (unsigned long long)longest);
    RecordProperty("remap_span_instructions", std::to_string(longest));

    for (int ports : {16, 32}) {
        json sc = {{"os", json::object()}, {"dovik", {{"nports", ports}, {"input_size", 1024}, {"output_size", 512}}}};
        SnapRun one = mpsnap(sc, "");
        SnapRun five = mpsnap(sc, "/N:5 /I:1");
        ASSERT_NE(one.file, nullptr);
        ASSERT_NE(five.file, nullptr);
        std::printf("mpsnap: %d Dovik ports (1 KB + 512 bytes of rings each): %zu bytes, 5 captures %zu bytes\n", ports,
                    one.file->size(), five.file->size());
        RecordProperty("file_bytes_" + std::to_string(ports), std::to_string(one.file->size()));
        EXPECT_GT(five.file->size(), 4 * one.file->size());
    }
    // 16 Dovik and 8 Veldrane ports with /L: at most 8 KB; five captures at most 40 KB.
    json goal = {{"os", json::object()},
                 {"dovik", {{"nports", 16}, {"input_size", 1024}, {"output_size", 512}}},
                 {"veldrane", {{"nports", 8}}}};
    SnapRun one = mpsnap(goal, "/L");
    SnapRun five = mpsnap(goal, "/L /N:5 /I:1");
    ASSERT_NE(one.file, nullptr);
    ASSERT_NE(five.file, nullptr);
    std::printf("mpsnap: 16 Dovik + 8 Veldrane ports, /L: %zu bytes, 5 captures %zu bytes\n", one.file->size(),
                five.file->size());
    EXPECT_LE(one.file->size(), 8192u);
    EXPECT_LE(five.file->size(), 40960u);
}

// Typed text on a terminal port: the default file holds at most the 225
// bytes a port that the dump shows, /P none at all; the replayed dump of a
// /P file says the traffic was not captured.
TEST(Mpsnap, TrafficIsKeptOnlyAsTheDumpShowsItAndNotAtAllWithP)
{
    const std::string typed = "login: operator\r\nPassword: Passw0rd!\r\n";
    json sc = {{"os", json::object()},
               {"dovik", {{"nports", 2}, {"input_size", 1024}, {"output_size", 512},
                          {"input_bytes", typed}, {"output_bytes", typed},
                          {"input_tail", 900}, {"output_head", 400}, {"last_read", 0x21}, {"last_wrote", 0x0A}}}};
    auto count = [](const std::vector<uint8_t>& f, const std::string& what) {
        size_t n = 0;
        for (auto it = f.begin(); (it = std::search(it, f.end(), what.begin(), what.end())) != f.end(); ++it) ++n;
        return n;
    };
    SnapRun plain = mpsnap(sc, "/N:5 /I:1");
    SnapRun priv = mpsnap(sc, "/N:5 /I:1 /P");
    ASSERT_NE(plain.file, nullptr);
    ASSERT_NE(priv.file, nullptr);
    simpc::Capture a = parsed(plain, "A.DAT"), b = parsed(priv, "B.DAT");
    EXPECT_EQ(simpc::traffic_bytes(a), 5u * 2 * 225) << "225 bytes a port a capture";
    EXPECT_EQ(simpc::traffic_bytes(b), 0u);
    // A ring of 1024 bytes holds the text 27 times; the dump shows at most 75 + 150 bytes of it.
    EXPECT_LE(count(*plain.file, "Passw0rd!"), 5u * 2 * 6) << "at most what 225 bytes a port hold";
    EXPECT_EQ(count(*priv.file, "Passw0rd!"), 0u);
    // Nor the last characters: not in the driver data, 0 in the samples.
    for (const auto& s : b.steps) {
        for (const auto& blk : s.blocks)
            EXPECT_FALSE(blk.space == 0 && blk.address < 0x4000 + 504 && blk.address + blk.bytes.size() > 0x4000 + 440)
                << "a block over last_read and last_wrote";
        for (const auto& p : s.drivers.at(0).samples) EXPECT_EQ(p.in_last | p.out_last, 0);
    }
    EXPECT_EQ(a.steps[0].drivers.at(0).samples.at(0).in_last, 0x21) << "without /P they are there";
    EXPECT_EQ(count(*priv.file, "operator"), 0u);
    EXPECT_NE(plain.out.find("The file holds the last 75/150 bytes of each port's traffic; /P leaves them out"),
              std::string::npos) << plain.out;
    EXPECT_NE(simpc::capture_info(a).find("traffic: 2250 bytes held"), std::string::npos);
    EXPECT_NE(simpc::capture_info(b).find("traffic: none (taken with /P)"), std::string::npos);

    std::string path = test::write_temp(*priv.file, "PRIV.DAT");
    json r = {{"capture", path},
              {"keys", json::array({key("Space", 100), key("Space", 300), key("B", 600), key("A", 900)})},
              {"stop_at_ms", 1300}};
    simpc::Simulation sim(r);
    sim.run(test::exe("dovikx"));
    std::string screen = sim.screen_text();
    EXPECT_NE(screen.find("N  O  T     C  A  P  T  U  R  E  D"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("P  a  s  s"), std::string::npos) << screen;
}

// /L with a key waiting: the request is not made, and the file says so
// ("not asked"), not "No reply from board".
TEST(Mpsnap, ALineStateWithAKeyWaitingIsRecordedAsNotAsked)
{
    json sc = {{"os", json::object()}, {"dovik", {{"nports", 3}}}, {"keys", json::array({key("x", 0)})}};
    SnapRun r = mpsnap(sc, "/L");
    ASSERT_EQ(r.code, 0) << r.out;
    simpc::Capture c = parsed(r, "MPSNAP.DAT");
    const auto& d = c.steps.at(0).drivers.at(0);
    ASSERT_TRUE(d.has_lines);
    ASSERT_EQ(d.lines.size(), 3u);
    for (const auto& l : d.lines) EXPECT_EQ(l.result, simpc::capture::kResultNotAsked);
}

// /I is the time from the start of one capture to the start of the next,
// whatever a capture takes (/L on ports that never answer takes long); the
// date and time of each capture, across midnight too.
TEST(Mpsnap, TheIntervalRunsFromStartToStartAndAcrossMidnight)
{
    json sc = {{"os", json::object()}, {"dovik", {{"nports", 4}, {"never_answers", true}}},
               {"bios", {{"start_ticks", 0x1800B0 - 40}}}, {"dos", {{"date", 20261231}}}};
    SnapRun r = mpsnap(sc, "/N:3 /I:2 /L");
    ASSERT_EQ(r.code, 0) << r.out;
    simpc::Capture c = parsed(r, "MPSNAP.DAT");
    ASSERT_EQ(c.steps.size(), 3u);
    for (size_t n = 1; n < 3; ++n)
        EXPECT_NEAR(simpc::capture_seconds(c, n) - simpc::capture_seconds(c, n - 1), 2.0, 0.06) << "capture " << n + 1;
    EXPECT_LT(c.steps[2].ticks, c.steps[0].ticks) << "the count restarted at midnight";
    EXPECT_EQ(c.steps[0].year, 2026);
    EXPECT_EQ(c.steps[0].day, 31);
    EXPECT_EQ(c.steps[0].hour, 23);
    EXPECT_EQ(c.steps[2].year, 2027);
    EXPECT_EQ(c.steps[2].month, 1);
    EXPECT_EQ(c.steps[2].day, 1);
    EXPECT_EQ(c.steps[2].hour, 0);
    std::string info = simpc::capture_info(c);
    EXPECT_NE(info.find("capture 3: 2027-01-01 00:00:0"), std::string::npos) << info;
    EXPECT_NE(info.find("mean interval 1.9"), std::string::npos) << info;
}

}  // namespace
