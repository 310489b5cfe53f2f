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
    full["drives"] = {{"C", {{"fill_after", 5000}}}};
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
    EXPECT_GE(low, 4u) << "SYSDAT, the driver data, the window record, the message, the master rings";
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
// one span that holds both refresh calls and the release; file sizes.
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
    EXPECT_GE(remaps, 1u + 16);  // the record, and at least one block a ring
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
}

}  // namespace
