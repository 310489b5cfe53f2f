// mpsnap end to end: the real MPSNAP.EXE in the simulated PC.  Its command
// line and exit codes, the file it leaves (or does not), what it captures on
// plain DOS and without a driver, Esc, its masked spans and file sizes.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"
#include "simpc/capture/capture.h"
#include "simpc/devices/dovik.h"
#include "simpc/devices/veldrane.h"
#include "simpc/machine/os.h"
#include "veldrax_support.h"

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

// Exit code 1 and no file for a bad command line, which prints its one
// line and the usage line alone; the help (exit 0) for /H and /?; options
// in either case and any order.
TEST(Mpsnap, CommandLine)
{
    struct Line {
        const char* tail;
        int code;
        const char* says;  // code 1: the whole line after "MPSNAP: "; 0: in the help
    };
    const Line lines[] = {
        {"/X", 1, "unknown option /X"},      {"/N:0", 1, "/N:count: 1 to 100"}, {"/N:101", 1, "/N:count: 1 to 100"},
        {"/N:", 1, "/N:count: 1 to 100"},    {"/N5", 1, "/N:count: 1 to 100"},  {"/N:2x", 1, "/N:count: 1 to 100"},
        {"/I:0", 1, "/I:seconds: 1 to 3600"}, {"/I:3601", 1, "/I:seconds: 1 to 3600"},
        {"A.DAT B.DAT", 1, "one file only"}, {"/L2", 1, "unknown option /L2"}, {"/H", 0, "MPSNAP [/N:count]"},
        {"/?", 0, "MPSNAP [/N:count]"},      {"/h /x", 0, "The file holds the last 75/150 bytes"},
        {"/x /h", 1, "unknown option /x"},   {"/pp", 1, "unknown option /pp"},
    };
    const std::string usage_line = "MPSNAP [/N:count] [/I:seconds] [/L] [/P] [file]\r\n";  // DOS's line ends
    for (const Line& l : lines) {
        SnapRun r = mpsnap(site(), l.tail);
        EXPECT_EQ(r.code, l.code) << l.tail << ": " << r.out;
        if (l.code == 1) EXPECT_EQ(r.out, "MPSNAP: " + std::string(l.says) + "\r\n" + usage_line) << l.tail;
        else EXPECT_NE(r.out.find(l.says), std::string::npos) << l.tail << ": " << r.out;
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
        EXPECT_EQ(c.chain[i].address.seg, chain[i].first);
        EXPECT_EQ(c.chain[i].address.off, chain[i].second);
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
    EXPECT_EQ(std::string(std::begin(p.chain[0].header) + 10, std::end(p.chain[0].header)), "NUL     ");
    EXPECT_EQ(std::string(std::begin(p.chain[1].header) + 10, std::end(p.chain[1].header)), "CON     ");
}

// A file that cannot be written in full: exit 3, no file left behind, and
// the line gives DOS's reason, from the error code of the create or the
// write that failed (a write cut short: the disk is full).
TEST(Mpsnap, WriteFailureLeavesNoFileAndSaysWhy)
{
    struct Case {
        json scenario;  // merged into the site
        const char* file;
        const char* why;
    };
    const Case cases[] = {
        {{{"drives", {{"C", {{"fill_after", 2000}}}}}}, "C:\\MPSNAP.DAT", "disk full"},
        {{{"drives", {{"C", {{"fill_after", 0}}}}}}, "C:\\MPSNAP.DAT", "disk full"},
        {json::object(), "Q:\\SNAP.DAT", "path not found"},
        {json::object(), "C:\\NODIR\\X.DAT", "path not found"},
        {{{"dos", {{"files", 5}}}}, "C:\\MPSNAP.DAT", "too many open files"},
        {{{"drives", {{"C", {{"files", {{"\\DATA\\A.TXT", "a"}}}}}}}}, "C:\\DATA", "access denied"},
    };
    for (const Case& c : cases) {
        json sc = site();
        sc.merge_patch(c.scenario);
        SnapRun r = mpsnap(sc, c.file == std::string("C:\\MPSNAP.DAT") ? "" : c.file, c.file);
        EXPECT_EQ(r.code, 3) << r.out;
        EXPECT_EQ(r.file, nullptr) << c.file << ": the part written is deleted";
        const std::string shown = c.file == std::string("C:\\MPSNAP.DAT") ? "MPSNAP.DAT" : c.file;
        EXPECT_NE(r.out.find("MPSNAP: cannot write " + shown + " in full: " + c.why + ", no file written\r\n"),
                  std::string::npos)
            << r.out;
    }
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
    // The closing line says which: with /P that none of the traffic is there.
    EXPECT_EQ(priv.out.substr(priv.out.rfind('\n', priv.out.size() - 2) + 1),
              "The file holds no byte of the ports' traffic (/P)\r\n") << priv.out;
    EXPECT_EQ(priv.out.find("75/150"), std::string::npos) << priv.out;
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

// A text typed on every port of both drivers, as a terminal user types a
// password: a character a second received, read by the system and echoed
// (the Veldrane driver's last characters and the Dovik driver's then spell
// it capture by capture), and the Dovik rings full of it.
json typed_on_every_port(const std::string& text)
{
    json traffic = json::array();
    for (int p = 0; p < 4; ++p)
        traffic.push_back({{"port", p}, {"rx_per_s", 1}, {"read_per_s", 1}, {"write_per_s", 1}, {"tx_per_s", 1},
                           {"rx_data", text}, {"tx_data", text}});
    const uint8_t first = uint8_t(text[0]);
    return {{"os", json::object()},
            {"dovik", {{"nports", 4}, {"input_size", 256}, {"output_size", 256}, {"input_bytes", text},
                       {"output_bytes", text}, {"last_read", first}, {"last_wrote", first}, {"traffic", traffic}}},
            {"veldrane", {{"nports", 6}, {"receive_text", text}, {"transmit_text", text}, {"receive_rate", 1},
                          {"transmit_rate", 1}, {"r_char", first}, {"t_char", first}}}};
}

// Where a piece of the text (n bytes of it, read round: the drivers repeat
// it) lies in the bytes; npos if nowhere.
size_t find_piece(const std::string& bytes, const std::string& text, size_t n = 4)
{
    const std::string round = text + text;
    for (size_t i = 0; i < text.size(); ++i)
        if (size_t at = bytes.find(round.substr(i, n)); at != std::string::npos) return at;
    return std::string::npos;
}

// The file's bytes capture after capture at each place of a capture (every
// capture of these files is laid out alike): for each offset o in a
// capture, the w bytes at o of capture 0, then those of capture 1, ...: a
// field that holds w bytes of the traffic spells it there.
std::vector<std::string> columns(const simpc::Capture& c, const std::vector<uint8_t>& file, size_t w)
{
    std::vector<uint64_t> starts;
    for (const auto& s : c.steps) starts.push_back(s.offset);
    starts.push_back(c.sections.back().offset);  // the end section
    const uint64_t len = starts[1] - starts[0];
    for (size_t k = 1; k + 1 < starts.size(); ++k) EXPECT_EQ(starts[k + 1] - starts[k], len) << "capture " << k;
    std::vector<std::string> cols;
    for (uint64_t o = 0; o + w <= len; ++o) {
        std::string col;
        for (size_t k = 0; k + 1 < starts.size(); ++k) col.append(file.begin() + long(starts[k] + o), file.begin() + long(starts[k] + o + w));
        cols.push_back(col);
    }
    return cols;
}

// With /P not one piece of a text typed on every port is in the file: no 4
// bytes of it, nor spelled across captures (a port's last character
// received, one a capture): no 2 of its bytes in a 1-byte field of two
// captures in a row, no 4 in a field of 2 or 4 bytes; replayed, VELDRAX
// shows 00 for the last characters.  Without /P the same run holds the text.
TEST(Mpsnap, PrivateFileHoldsNoPieceOfATextTypedOnEveryPort)
{
    const std::string text = "Hunter2!";
    const json sc = typed_on_every_port(text);
    SnapRun plain = mpsnap(sc, "/N:12 /I:1");
    SnapRun priv = mpsnap(sc, "/N:12 /I:1 /P");
    ASSERT_NE(plain.file, nullptr) << plain.out;
    ASSERT_NE(priv.file, nullptr) << priv.out;
    const simpc::Capture a = parsed(plain, "PLAIN.DAT"), b = parsed(priv, "PRIV.DAT");
    ASSERT_EQ(b.steps.size(), 12u);
    auto spelled = [&](const simpc::Capture& c, const std::vector<uint8_t>& file) {
        size_t n = 0;
        for (size_t w : {1, 2, 4})
            for (const std::string& col : columns(c, file, w)) n += find_piece(col, text, w == 1 ? 2 : 4) != std::string::npos;
        return n;
    };
    const std::string bytes(priv.file->begin(), priv.file->end());
    EXPECT_EQ(find_piece(bytes, text), std::string::npos) << "a piece of the text at file offset " << find_piece(bytes, text);
    EXPECT_EQ(spelled(b, *priv.file), 0u) << "places that spell the text capture by capture";
    // The run shows the text to a capture that keeps the traffic.
    EXPECT_NE(find_piece(std::string(plain.file->begin(), plain.file->end()), text), std::string::npos);
    EXPECT_GT(spelled(a, *plain.file), 0u) << "the last characters, capture by capture";

    // VELDRAX on the replayed files: the last characters received and sent
    // (columns 47 and 53 of the port table), at the first capture and later.
    for (const SnapRun* r : {&plain, &priv}) {
        json replay = {{"capture", test::write_temp(*r->file, r == &priv ? "P.DAT" : "A.DAT")},
                       {"keys", veldrax_test::keys_to_table(3500)}};
        veldrax_test::Outcome v = veldrax_test::run(replay, "", {250, 3200});
        for (size_t shot = 0; shot < 2; ++shot)
            for (int p = 0; p < 6; ++p) {
                const std::string last = v.at(shot).text(47, veldrax_test::kRow0 + p, 2) + v.at(shot).text(53, veldrax_test::kRow0 + p, 2);
                if (r == &priv) EXPECT_EQ(last, "0000") << "port " << p << ", shot " << shot;
                else EXPECT_NE(last, "0000") << "port " << p << ", shot " << shot;
            }
    }
}

// Two runs that differ only in the text typed (no character in the same
// place): every byte in which their files differ lies in a field of the
// traffic as the format documents it (dovik_traffic, the samples' in_last
// and out_last, the driver data's last_read and last_wrote, the Veldrane
// counters table's t_char and r_char, and those sections' CRCs), and of the
// traffic at most what the dump shows, 75 and 150 bytes a port a capture
// (the driver moves all 64 entries of its table).
// With /P the files are the same but for the clock.
TEST(Mpsnap, FilesOfTwoTypedTextsDifferOnlyInTrafficFields)
{
    const std::string one = "Hunter2!", two = "Wombat5?";
    for (const char* tail : {"/N:5 /I:1", "/N:5 /I:1 /P"}) {
        SCOPED_TRACE(tail);
        const bool priv = std::string(tail).find("/P") != std::string::npos;
        SnapRun r1 = mpsnap(typed_on_every_port(one), tail), r2 = mpsnap(typed_on_every_port(two), tail);
        ASSERT_NE(r1.file, nullptr);
        ASSERT_NE(r2.file, nullptr);
        const std::vector<uint8_t>&f1 = *r1.file, &f2 = *r2.file;
        ASSERT_EQ(f1.size(), f2.size());
        const simpc::Capture c = parsed(r1, "ONE.DAT");
        ASSERT_EQ(c.steps.size(), 5u);
        const uint32_t dovik = r1.sim->device<simpc::DovikDriver>()->driver_linear();
        const auto* vd = r1.sim->device<simpc::VeldraneDriver>();
        const uint32_t ports = uint32_t(vd->segment()) * 16 + vd->counter_offset(0, 0);  // the table's entry 0
        size_t traffic = 0, samples = 0, dovik_last = 0, veldrane_last = 0, clock = 0, crcs = 0, other = 0;
        std::vector<bool> body_differs(c.sections.size());
        for (size_t i = 0; i < c.sections.size(); ++i) {
            const simpc::CaptureSection& s = c.sections[i];
            const uint64_t body = s.offset + sizeof(capture_format::capture_section_header);
            for (uint64_t o = 0; o < s.length; ++o) {
                if (f1[body + o] == f2[body + o]) continue;
                body_differs[i] = true;
                const uint32_t at = o >= 6 ? uint32_t(f1[body] | f1[body + 1] << 8 | f1[body + 2] << 16 | uint32_t(f1[body + 3]) << 24) + uint32_t(o - 6) : 0;
                const uint32_t in_table = at - ports;
                if (s.type == capture_format::kSecDovikTraffic && o >= 2) ++traffic;
                else if (s.type == capture_format::kSecDovikPorts && o >= 2 && ((o - 2) % 12 == 8 || (o - 2) % 12 == 10)) ++samples;
                else if (s.type == capture_format::kSecMemory && at >= dovik + 440 && at < dovik + 504) ++dovik_last;
                else if (s.type == capture_format::kSecMemory && in_table < 1024 && in_table % 16 >= 14) ++veldrane_last;
                else if (s.type == capture_format::kSecCapture && o >= 2) ++clock;
                else ADD_FAILURE() << ++other << ": a " << simpc::capture::section_name(s.type) << " section differs at body offset " << o;
            }
            for (uint64_t o = 6; o < 10; ++o)
                if (f1[s.offset + o] != f2[s.offset + o]) {
                    ++crcs;
                    EXPECT_TRUE(body_differs[i]) << "the CRC of a section whose body is the same";
                    break;
                }
        }
        std::printf("mpsnap %s: files differ in %zu traffic, %zu sample, %zu Dovik and %zu Veldrane last-character, "
                    "%zu clock bytes and %zu CRCs\n", tail, traffic, samples, dovik_last, veldrane_last, clock, crcs);
        EXPECT_EQ(other, 0u);
        EXPECT_LE(traffic, 5u * 4 * (75 + 150)) << "at most what the dump shows";
        EXPECT_LE(samples + dovik_last, 5u * 4 * 2 * 2) << "a port's two last characters, twice a capture";
        EXPECT_LE(veldrane_last, 5u * capture_format::kMaxVeldranePorts * 2) << "two bytes of each entry of the table";
        if (priv) {
            EXPECT_EQ(traffic + samples + dovik_last + veldrane_last, 0u);
        } else {
            EXPECT_GT(traffic, 5u * 4 * 75) << "the rings are full of the text";
            EXPECT_GT(dovik_last, 0u);
            EXPECT_GT(veldrane_last, 0u);
        }
    }
}

// The board's message ends at its NUL, at the first ring that begins after
// it, or at the end of the window, whichever comes first, and is left out
// when a ring covers its first byte: with /P and without, no byte of a ring
// is in the file.  The master rings begin at 0F80h, the ports' at 1000h; a
// queue record set in the window at 1 ns (before mpsnap reads it) places a
// ring where the board's own layout would not.
TEST(Mpsnap, TheMessageNeverReachesIntoARing)
{
    struct Queue {
        uint16_t record, start, size;  // record: the queue's offset in the window record
    };
    struct Case {
        const char* name;
        json dovik;
        std::vector<Queue> set;
        size_t message;  // bytes captured from 034Ah on
    };
    const std::string long_text(0x500 - 0x34A - 1, 'm');  // its NUL at 04FFh
    const json unterminated = {{"nports", 4}, {"message_unterminated", true}, {"message", "Corvane firmware 3.10 "}};
    const Case cases[] = {
        {"unterminated: up to the master rings", unterminated, {}, 0xF80 - 0x34A},
        {"terminated: up to and with its NUL", {{"nports", 4}, {"message", "Corvane firmware 3.10 running"}}, {}, 30},
        {"a port's ring inside it", unterminated, {{16 + 8, 0x500, 0x40}}, 0x500 - 0x34A},
        {"a ring at 034Ah", unterminated, {{16 + 16, 0x34A, 1}}, 0},
        {"a ring over 034Ah", unterminated, {{16, 0x300, 0x100}}, 0},
        {"a ring that ends at 0349h", unterminated, {{16, 0x300, 0x4A}}, 0xF80 - 0x34A},
        {"a queue of size 0 inside it", unterminated, {{16, 0x400, 0}}, 0xF80 - 0x34A},
        {"a ring of a port not served", unterminated, {{16 + 16 * 4, 0x400, 0x40}}, 0xF80 - 0x34A},
        {"its NUL just before a ring", {{"nports", 4}, {"message", long_text}}, {{16, 0x500, 0x40}}, long_text.size() + 1},
        {"a ring where its NUL would be", {{"nports", 4}, {"message", long_text + "m"}}, {{16, 0x500, 0x40}}, 0x500 - 0x34A},
    };
    for (const Case& c : cases)
        for (const char* tail : {"", "/P"}) {
            SCOPED_TRACE(std::string(c.name) + " " + tail);
            json sc = {{"os", json::object()}, {"dovik", c.dovik}};
            sc["dovik"]["traffic"] = json::array({{{"port", 0}, {"rx_per_s", 200}, {"rx_data", "Hunter2!"}}});
            SnapRun r;
            r.sim = std::make_unique<simpc::Simulation>(sc);
            simpc::Simulation* sim = r.sim.get();
            sim->machine().schedule(1, [sim, &c] {
                const auto* d = sim->device<simpc::DovikDriver>();
                for (const Queue& q : c.set) {
                    sim->machine().write16(d->window_linear(q.record), q.start);
                    sim->machine().write16(d->window_linear(uint16_t(q.record + 2)), q.size);
                }
            });
            sim->run(test::exe("mpsnap"), tail);
            ASSERT_EQ(sim->machine().exit_code(), 0) << sim->dos().stdout_bytes();
            const std::vector<uint8_t>* file = sim->dos().file("C:\\MPSNAP.DAT");
            ASSERT_NE(file, nullptr);
            r.file = file;
            const simpc::Capture cap = parsed(r, "MSG.DAT");
            ASSERT_EQ(cap.steps.size(), 1u);
            const uint32_t window = sim->device<simpc::DovikDriver>()->window_linear(0);
            // The rings, as the window record in the capture gives them.
            const auto& blocks = cap.steps[0].blocks;
            auto record = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.address == window; });
            ASSERT_NE(record, blocks.end());
            std::vector<std::pair<uint32_t, uint32_t>> rings;  // [start, end) in the window
            for (size_t q = 0; q < 2 + 2 * 4; ++q) {
                const uint8_t* p = record->bytes.data() + 8 * q;
                const uint32_t start = p[0] | p[1] << 8, size = p[2] | p[3] << 8;
                if (size) rings.push_back({start, start + size});
            }
            size_t message = 0;
            for (const auto& b : blocks) {
                if (b.address == window + 0x34A) message = b.bytes.size();
                for (const auto& [from, to] : rings)
                    EXPECT_FALSE(b.address < window + to && b.address + b.bytes.size() > window + from)
                        << "a block at " << std::hex << b.address << " over the ring " << from << "-" << to - 1;
            }
            EXPECT_EQ(message, c.message);
            EXPECT_LT(file->size(), 3072 + c.message) << "the message, and under 3 KB of records, samples and traffic";
        }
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

// Capture k starts k x /I seconds after the first, at 18.2065 ticks a
// second to the nearest tick: the ticks each capture lies after the first
// (across midnight too) are exactly those, so the intervals do not add up an
// error (/N:100 /I:1 spans 99 s within a tick).  On the system (its tick
// delay) and on plain DOS (the BIOS wait); k x /I of 25,200 s, whose
// product with 182,065 does not fit 32 bits.
TEST(Mpsnap, EachCaptureStartsOnTheTickDueFromTheFirst)
{
    struct Case {
        json scenario;
        const char* tail;
        uint16_t captures, interval;
    };
    const Case cases[] = {
        {site(), "/N:100 /I:1", 100, 1},
        {{{"os", json::object()}, {"bios", {{"start_ticks", 0x1800B0 - 100}}}}, "/N:8 /I:7 /P", 8, 7},
        {{{"bios", {{"start_ticks", 0x1800B0 - 30000}}}}, "/N:8 /I:3600", 8, 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        SnapRun r = mpsnap(c.scenario, c.tail);
        const simpc::Capture cap = parsed(r, "TICKS.DAT");
        ASSERT_EQ(cap.steps.size(), c.captures);
        uint64_t passed = 0;
        for (size_t k = 1; k < cap.steps.size(); ++k) {
            const uint32_t a = cap.steps[k - 1].ticks, b = cap.steps[k].ticks;
            passed += b >= a ? b - a : b + capture_format::kTicksPerDay - a;
            EXPECT_EQ(passed, (k * c.interval * 182065 + 5000) / 10000) << "capture " << k + 1;
        }
        const double span = simpc::capture_seconds(cap, c.captures - 1), tick = 65536.0 / 1193182;
        EXPECT_NEAR(span, double(c.captures - 1) * c.interval, tick);
        std::printf("mpsnap %s: the captures span %.3f s\n", c.tail, span);
    }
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
    EXPECT_NE(info.find("mean interval 2.00"), std::string::npos) << info;
}

}  // namespace
