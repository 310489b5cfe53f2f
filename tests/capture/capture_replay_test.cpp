// The round trip of a capture: mpsnap runs in a simulated PC, its file is
// replayed in another, and the monitors show there, cell for cell
// (character and attribute), what they showed in the original machine:
// dovikx's overview, its port page of every port (line state included
// where the capture asked for it) and its dump, VELDRAX's overview and its
// port table in both modes, every page.
#include <gtest/gtest.h>

#include <cstdio>

#include "capture_doc_reader.h"
#include "harness.h"
#include "simpc/capture/capture.h"
#include "simpc/devices/replay.h"

namespace {

using json = nlohmann::json;

json key(const std::string& name, uint64_t at_ms) { return {{"key", name}, {"at_ms", at_ms}}; }

struct Shot {
    std::string when;
    std::vector<uint16_t> cells;  // character | attribute << 8, 80 x 25
    std::string text;
};

// Runs a program and takes the screen each time a key reaches it, and at the end.
std::vector<Shot> screens(const std::string& program, const json& sc, const std::string& tail = "")
{
    simpc::Simulation sim(sc);
    std::vector<Shot> shots;
    auto take = [&](const std::string& when) {
        Shot s{when, {}, sim.screen_text()};
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c)
                s.cells.push_back(uint16_t(sim.bios().char_at(c, r) | sim.bios().attr_at(c, r) << 8));
        shots.push_back(std::move(s));
    };
    sim.bios().on_key_seen = [&](const simpc::Key& k) { take("the key " + simpc::key_name(k.ascii, k.scan)); };
    sim.run(test::exe(program), tail);
    take("the end");
    EXPECT_TRUE(sim.machine().exited()) << program << " " << tail << ": " << sim.machine().stop_reason();
    return shots;
}

// Runs mpsnap in the machine; the capture file it wrote, in the test's directory.
std::string take_capture(const json& sc, const std::string& tail, const char* name, int code = 0)
{
    simpc::Simulation sim(sc);
    sim.run(test::exe("mpsnap"), tail);
    EXPECT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    EXPECT_EQ(sim.machine().exit_code(), code) << sim.dos().stdout_bytes();
    const auto* f = sim.dos().file("C:\\MPSNAP.DAT");
    if (!f) {
        ADD_FAILURE() << "no C:\\MPSNAP.DAT: " << sim.dos().stdout_bytes();
        return "";
    }
    return test::write_temp(*f, name);
}

// The machine of the capture, with the original's other keys (keys, stop).
json replayed(json sc, const std::string& capture)
{
    for (const char* k : {"os", "dovik", "veldrane", "precise"}) sc.erase(k);
    sc["capture"] = capture;
    return sc;
}

// Cells that differ between two runs' screens, shot for shot; the first
// difference is reported.
size_t differing_cells(const std::vector<Shot>& a, const std::vector<Shot>& b, const std::string& what)
{
    EXPECT_EQ(a.size(), b.size()) << what << ": a different number of screens";
    size_t n = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        EXPECT_EQ(a[i].when, b[i].when) << what;
        size_t here = 0;
        for (size_t c = 0; c < a[i].cells.size(); ++c)
            if (a[i].cells[c] != b[i].cells[c]) {
                if (!here)
                    ADD_FAILURE() << what << ", screen " << i + 1 << " (at " << a[i].when << "): first difference at row "
                                  << c / 80 + 1 << ", column " << c % 80 + 1 << "\noriginal:\n"
                                  << a[i].text << "replayed:\n"
                                  << b[i].text;
                ++here;
            }
        n += here;
    }
    return n;
}

// dovikx through every port: the page, with the line state (L) when asked,
// the dump in hexadecimal and as characters, the next port.
json dovikx_keys(int ports, bool line_state, uint64_t step_ms = 400)
{
    json k = json::array({key("Space", 100), key("Space", 300)});
    uint64_t t = 600;
    for (int p = 0; p < std::max(ports, 1); ++p) {
        if (ports && line_state) k.push_back(key("L", t)), t += step_ms;
        if (ports) {
            k.push_back(key("B", t));
            k.push_back(key("A", t + step_ms));
            k.push_back(key("Esc", t + 2 * step_ms));
            t += 3 * step_ms;
        }
        if (p + 1 < ports) k.push_back(key("PgDn", t)), t += step_ms;
    }
    k.push_back(key("Esc", t + step_ms));
    return k;
}

// VELDRAX: the overview, then every page of the port table.
json veldrax_keys(int ports)
{
    json k = json::array({key("Space", 200)});
    uint64_t t = 500;
    for (int p = 8; p < ports; p += 8) k.push_back(key("PgDn", t)), t += 300;
    k.push_back(key("Esc", t + 300));
    return k;
}

// The file read a second way, by the reader written from the format
// document: the same captures, drivers, samples and traffic as simpc's
// reader finds, and each port's rings found where the document says, the
// sampled positions inside them, the traffic no more than the dump shows.
void check_with_doc_reader(const std::string& path, const json& sc)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    docreader::File f = docreader::read(bytes);
    ASSERT_EQ(f.error, "") << path;
    ASSERT_EQ(docreader::check(f), "") << path;
    simpc::Capture c = simpc::read_capture(path);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.flags, c.flags);
    ASSERT_EQ(f.captures.size(), c.steps.size());
    for (size_t n = 0; n < c.steps.size(); ++n) {
        const auto& fs = f.captures[n];
        const auto& cs = c.steps[n];
        EXPECT_EQ(fs.ticks, cs.ticks);
        EXPECT_EQ(fs.year, cs.year);
        EXPECT_EQ(fs.second, cs.second);
        EXPECT_EQ(fs.blocks.size(), cs.blocks.size());
        ASSERT_EQ(fs.drivers.size(), cs.drivers.size());
        for (size_t i = 0; i < cs.drivers.size(); ++i) {
            const auto& fd = fs.drivers[i];
            const auto& cd = cs.drivers[i];
            EXPECT_EQ(fd.kind, cd.kind);
            EXPECT_EQ(fd.seg, cd.header.seg);
            EXPECT_EQ(fd.off, cd.header.off);
            EXPECT_EQ(fd.window_seg, cd.window_seg);
            EXPECT_EQ(fd.ptbl_seg, cd.ptbl_seg);
            EXPECT_EQ(fd.serial_entry, cd.serial_entry);
            EXPECT_EQ(fd.board, cd.board);
            EXPECT_EQ(fd.diag.size(), cd.diag.size());
            // The Veldrane tables where the document puts them hold the site's values.
            if (fd.kind == 2 && sc.contains("veldrane"))
                for (const char* key : {"transmit_space", "t_char", "r_char", "p_prot"}) {
                    const json& want = sc["veldrane"].value(key, json::array());
                    for (size_t p = 0; p < want.size() && p < fd.ports; ++p) {
                        auto port = docreader::veldrane_port(f, n, fd, uint16_t(p));
                        ASSERT_TRUE(port) << "port " << p;
                        int got = std::string(key) == "transmit_space" ? port->transmit_space
                                  : std::string(key) == "t_char"       ? port->t_char
                                  : std::string(key) == "r_char"       ? port->r_char
                                                                       : port->p_prot;
                        EXPECT_EQ(got, want[p].get<int>()) << key << " of port " << p;
                    }
                }
            EXPECT_EQ(fd.msr, cd.msr);
            ASSERT_EQ(fd.samples.size(), cd.samples.size());
            ASSERT_EQ(fd.traffic.size(), cd.traffic.size());
            for (size_t p = 0; p < fd.samples.size(); ++p) {
                EXPECT_EQ(fd.samples[p].in_tail, cd.samples[p].in_tail);
                EXPECT_EQ(fd.samples[p].out_head, cd.samples[p].out_head);
                // The rings, from the window record in the captured memory.
                uint32_t q = uint32_t(fd.window_seg) * 16 + 16 + 16 * uint32_t(p);
                auto in_size = f.low16(n, q + 2), out_size = f.low16(n, q + 8 + 2);
                ASSERT_TRUE(in_size && out_size) << "the window record of port " << p;
                if (*in_size) EXPECT_LT(fd.samples[p].in_tail, *in_size);
                if (*out_size) EXPECT_LT(fd.samples[p].out_head, *out_size);
                if (p < fd.traffic.size()) {
                    ASSERT_EQ(fd.traffic[p].size(), 225u);
                    EXPECT_EQ(std::memcmp(fd.traffic[p].data(), cd.traffic[p].input, 225), 0);
                    // Of a ring shorter than the dump's 75 bytes: zeros before its bytes.
                    for (size_t k = 0; k + *in_size < 75; ++k) EXPECT_EQ(fd.traffic[p][k], 0) << "port " << p;
                }
            }
        }
    }
}

struct Case {
    const char* name;
    json dovik, veldrane;  // null: none
    int dovik_ports, veldrane_ports;
};

json both(const Case& c)
{
    json sc = {{"os", json::object()}};
    if (!c.dovik.is_null()) sc["dovik"] = c.dovik;
    if (!c.veldrane.is_null()) sc["veldrane"] = c.veldrane;
    return sc;
}

json busy_veldrane(int ports)
{
    return {{"nports", ports},
            {"transmit_space", {1024, 13, 512, 100, 14}},
            {"transmit_counter", {1, 2, 3, 4, 5}},
            {"receive_counter", {9, 8, 7, 6, 5}},
            {"t_char", {65, 66, 7, 200}},
            {"r_char", {97, 98, 10, 255}},
            {"p_prot", {7, 1, 2, 4, 0}},
            {"diag1", {0, 4, 0, 0, 0, 0}},
            {"diag2", {0, 0, 0x40, 0x80, 0x10, 0}},
            {"diag3", {0, 0, 0, 0, 0, 0x20, 0}},
            {"diagnostics", {true, true, true, true, true, true, false, true}},
            {"msr", {0xB0, 0x10, 0x20, 0x80, 0x00, 0x30}}};
}

json busy_dovik(int ports)
{
    return {{"nports", ports},
            {"input_size", {64, 200, 1024}},
            {"output_size", {150, 100, 512}},
            {"input_bytes", {"count", "abc\r\n"}},
            {"output_bytes", {"Hello there, ", "count"}},
            {"input_head", {3, 7, 0}},
            {"input_tail", {10, 150, 0}},
            {"output_head", {5, 90, 0}},
            {"output_tail", {60, 2, 0}},
            {"last_read", {0x41, 0x0D, 0x80}},
            {"last_wrote", {0x1B, 0x20}},
            {"input_wait", {0, 1}},
            {"output_wait", {1, 0}},
            {"mu_vs", {1, 0, 9}},
            {"mu_prot", {7, 1, 0, 2}},
            {"mu_baud", {16, 21, 22, 0}},
            {"mu_word", {3, 0x1A, 7, 0x0B}},
            {"line_bits", {0, 0x04, 0x10, 0x15}},
            {"message", "Corvane/2 firmware 3.10, self-test passed."}};
}

const Case kCases[] = {
    {"BothDriversBelow1MB", busy_dovik(16), busy_veldrane(20), 16, 20},
    {"BoardAbove1MB", [] { json d = busy_dovik(8); d["board_address"] = "0x200000"; return d; }(), nullptr, 8, 0},
    {"BoardAt1MB", [] { json d = busy_dovik(3); d["board_address"] = "0x100000"; return d; }(), busy_veldrane(3), 3, 3},
    {"NoPorts", json{{"nports", 0}}, json{{"nports", 0}}, 0, 0},
    // The longest message a capture holds whole: its NUL at 0F7Fh, the byte
    // before the master rings (one without a NUL stops there too, at the
    // first ring: the overview on site shows ring bytes the file never holds).
    {"MessageUpToTheMasterRings",
     [] {
         json d = busy_dovik(2);
         std::string m;
         while (m.size() < 0xF80 - 0x34A - 1) m += d["message"].get<std::string>() + " ";
         d["message"] = m.substr(0, 0xF80 - 0x34A - 1);
         return d;
     }(),
     nullptr, 2, 0},
    {"ThirtyTwoAndMorePorts", [] { json d = busy_dovik(32); d["input_size"] = 256; d["output_size"] = 256; return d; }(),
     busy_veldrane(40), 32, 40},
    // The Veldrane driver at the lowest and the highest segment it may have
    // (at 0100h its entry point, 1040h, lies above CS x 16 and was taken for
    // a linear address: mpsnap and VELDRAX stopped at the first call).
    {"VeldraneAtSegment0100h", busy_dovik(2), [] { json v = busy_veldrane(6); v["segment"] = "0x0100"; return v; }(), 2, 6},
    {"VeldraneAtSegment0600h", nullptr, [] { json v = busy_veldrane(6); v["segment"] = "0x0600"; return v; }(), 0, 6},
};

// One round trip: a case, with or without /L, one monitor (a shard of its
// own, so that the cases run side by side).
struct Trip {
    const Case* c;
    bool lines;
    bool dovikx;  // or VELDRAX
    std::string name() const
    {
        return std::string(c->name) + (lines ? "_WithL_" : "_WithoutL_") + (dovikx ? "dovikx" : "VELDRAX");
    }
};

std::vector<Trip> trips()
{
    std::vector<Trip> v;
    for (const Case& c : kCases)
        for (bool lines : {false, true}) {
            if (!c.dovik.is_null()) v.push_back({&c, lines, true});
            if (!c.veldrane.is_null()) v.push_back({&c, lines, false});
        }
    return v;
}

class RoundTrip : public ::testing::TestWithParam<Trip> {};

// Without /L: the overview, every port page, every dump; VELDRAX's
// overview and port table (transmit-blocked column).  With /L: the same
// with the line state on every port page, and VELDRAX /l.
TEST_P(RoundTrip, MonitorsShowCellForCellWhatTheyShowedOnSite)
{
    const Case& c = *GetParam().c;
    bool lines = GetParam().lines;
    json sc = both(c);
    size_t compared = 0, differed = 0;
    std::string file = take_capture(sc, lines ? "/L" : "", lines ? "lines.dat" : "plain.dat");
    ASSERT_FALSE(file.empty());
    check_with_doc_reader(file, sc);
    json replay = replayed(sc, file);
    json o = sc, r = replay;
    if (GetParam().dovikx) {
        o["keys"] = r["keys"] = dovikx_keys(c.dovik_ports, lines);
        auto a = screens("dovikx", o), b = screens("dovikx", r);
        compared += a.size();
        differed += differing_cells(a, b, std::string("dovikx") + (lines ? " with the line state" : ""));
    } else {
        o["keys"] = r["keys"] = veldrax_keys(c.veldrane_ports);
        const char* tail = lines ? "/l" : "";
        auto a = screens("VELDRAX", o, tail), b = screens("VELDRAX", r, tail);
        compared += a.size();
        differed += differing_cells(a, b, std::string("VELDRAX ") + tail);
    }
    EXPECT_GT(compared, 0u);
    EXPECT_EQ(differed, 0u);
    std::printf("%s: %zu screens compared, %zu cells differed\n", GetParam().name().c_str(), compared, differed);
    RecordProperty("screens_compared", std::to_string(compared));
}

INSTANTIATE_TEST_SUITE_P(Capture, RoundTrip, ::testing::ValuesIn(trips()),
                         [](const ::testing::TestParamInfo<Trip>& i) { return i.param.name(); });

// /L against a board that takes requests and never answers: each port's
// reason is captured, and the replay makes dovikx show it again.
TEST(CaptureReplay, LineStateOfABoardThatNeverAnswersIsReplayedWithItsReason)
{
    json d = busy_dovik(2);
    d["never_answers"] = true;
    json sc = {{"os", json::object()}, {"dovik", d}};
    std::string file = take_capture(sc, "/L", "silent.dat");
    ASSERT_FALSE(file.empty());
    simpc::Capture cap = simpc::read_capture(file);
    ASSERT_EQ(cap.steps.size(), 1u);
    ASSERT_EQ(cap.steps[0].drivers.size(), 1u);
    const auto& dr = cap.steps[0].drivers[0];
    ASSERT_TRUE(dr.has_lines);
    ASSERT_EQ(dr.lines.size(), 2u);
    for (const auto& l : dr.lines) EXPECT_EQ(l.result, 3) << "no reply from board";

    json keys = json::array({key("Space", 100), key("Space", 300), key("L", 600), key("PgDn", 4000),
                             key("L", 4300), key("Esc", 8000)});
    json o = sc, r = replayed(sc, file);
    o["keys"] = r["keys"] = keys;
    auto a = screens("dovikx", o), b = screens("dovikx", r);
    EXPECT_EQ(differing_cells(a, b, "dovikx, a silent board"), 0u);
    ASSERT_GE(b.size(), 4u);
    EXPECT_NE(b[3].text.find("No reply from board"), std::string::npos) << b[3].text;
}

// A capture without /L has no replies: dovikx's L then shows "No reply
// from board" on the replayed machine, VELDRAX /l every line down.
TEST(CaptureReplay, LineStatesThatWereNotCapturedShowAsNothingCaptured)
{
    json sc = {{"os", json::object()}, {"dovik", busy_dovik(2)}, {"veldrane", busy_veldrane(2)}};
    std::string file = take_capture(sc, "", "nolines.dat");
    ASSERT_FALSE(file.empty());
    json r = replayed(sc, file);
    r["keys"] = json::array({key("Space", 100), key("Space", 300), key("L", 600), key("Esc", 3000)});
    auto d = screens("dovikx", r);
    ASSERT_GE(d.size(), 4u);
    EXPECT_NE(d[3].text.find("No reply from board"), std::string::npos) << d[3].text;
    r["keys"] = json::array({key("Space", 200), key("Esc", 800)});
    auto v = screens("VELDRAX", r, "/l");
    ASSERT_GE(v.size(), 2u);
    // Port 0 has room: asked, nothing captured; port 1 had 13 bytes of room.
    EXPECT_NE(v[1].text.find("Down Down Down"), std::string::npos) << v[1].text;
    EXPECT_NE(v[1].text.find("Cannot request"), std::string::npos) << v[1].text;
}

// Traffic, five captures a second apart: the replayed port page moves
// through the five captured samples in order, each at its captured time.
TEST(CaptureReplay, FiveCapturesWithTrafficReplayInOrderAtTheirTimes)
{
    json d = {{"nports", 2},
              {"traffic", json::array({{{"port", 0}, {"rx_per_s", 37}, {"read_per_s", 20}, {"write_per_s", 50},
                                        {"tx_per_s", 45}, {"rx_data", "dir\r"}, {"tx_data", "C:\\>"}}})}};
    json sc = {{"os", json::object()}, {"dovik", d}};
    std::string file = take_capture(sc, "/N:5 /I:1", "traffic.dat");
    ASSERT_FALSE(file.empty());
    simpc::Capture cap = simpc::read_capture(file);
    ASSERT_EQ(cap.steps.size(), 5u);
    std::vector<std::string> seen;
    for (size_t n = 0; n < 5; ++n) {
        double t = simpc::capture_seconds(cap, n);
        if (n) EXPECT_NEAR(t - simpc::capture_seconds(cap, n - 1), 1.0, 0.12) << "captures a second apart";
        json r = replayed(sc, file);
        r["keys"] = json::array({key("Space", 100), key("Space", 200)});
        r["stop_at_ms"] = uint64_t(t * 1000) + 500;
        simpc::Simulation sim(r);
        sim.run(test::exe("dovikx"));
        ASSERT_EQ(sim.machine().stop_kind(), simpc::Machine::Stop::until) << sim.machine().stop_reason();
        auto* rep = sim.device<simpc::ReplayDevice>();
        ASSERT_NE(rep, nullptr);
        EXPECT_EQ(rep->current(), n);
        const simpc::DovikSample& s = cap.steps[n].drivers.at(0).samples.at(0);
        char want[64];
        std::snprintf(want, sizeof want, "%04X|%04X|%04X|%04X", s.in_head, s.in_tail, s.out_tail, s.out_head);
        // The four pointers of the page: rows 5, 6, 8 and 9 of the screen, from column 30.
        std::string got;
        for (int row : {4, 5, 7, 8}) {
            if (!got.empty()) got += '|';
            for (int col = 29; col < 33; ++col) got += char(sim.bios().char_at(col, row));
        }
        EXPECT_EQ(got, want) << "capture " << n + 1 << ":\n" << sim.screen_text();
        seen.push_back(got);
    }
    for (size_t n = 1; n < seen.size(); ++n) EXPECT_NE(seen[n], seen[n - 1]) << "the traffic moved the pointers";
}

}  // namespace
