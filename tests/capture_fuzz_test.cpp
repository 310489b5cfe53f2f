// The capture reader against damaged and hostile files: every truncation of
// a real capture, bit flips from a fixed seed, length fields set wrong, and
// hand-made files whose checksums hold but whose contents do not fit a
// machine.  Each is refused with a CaptureError that names the file, the
// section and the byte offset, or (a section of a later version, a flip
// that only renames a section to an unknown type) read; never a crash.
// The simpc command then answers such a file with exit code 123.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "harness.h"
#include "simpc/capture.h"
#include "simpc_run.h"

namespace {

using json = nlohmann::json;
using bytes = std::vector<uint8_t>;

// A real capture: mpsnap with both drivers, /L, two captures.
const bytes& real_capture()
{
    // Built at the first call and kept for the whole test process, since making it means running
    // the simulator. If the program leaves no MPSNAP.DAT the result is an empty vector, so a
    // caller has to check for that before it takes a size as a modulus.
    static bytes b = [] {
        json sc = {{"os", json::object()},
                   {"dovik", {{"nports", 2}, {"input_size", 64}, {"output_size", 32}}},
                   {"veldrane", {{"nports", 2}}}};
        simpc::Simulation sim(sc);
        sim.run(test::exe("mpsnap"), "/L /N:2");
        // The pointer leads into the simulated disk that sim owns. The return below copies the
        // bytes out before sim goes out of scope at the end of the lambda.
        const auto* f = sim.dos().file("C:\\MPSNAP.DAT");
        return f ? *f : bytes{};
    }();
    return b;
}

// The refusal of data, or "" when it is read.
std::string refusal(const bytes& data, const char* name = "F.DAT")
{
    // Only CaptureError counts as a refusal. Another exception passes through and fails the test
    // that called, so a parser that breaks in some other way is not taken for one that refuses.
    try {
        simpc::parse_capture(data, name);
        return "";
    } catch (const simpc::CaptureError& e) {
        return e.what();
    }
}

// --- hand-made files ----------------------------------------------------

void put16(bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
// Low half first, and put16 puts the low byte first, so 12345678h is stored as 78 56 34 12.
void put32(bytes& b, uint32_t v) { put16(b, uint16_t(v)), put16(b, uint16_t(v >> 16)); }

struct Maker {
    bytes file;
    uint32_t sections = 0;
    uint16_t captures = 0;
    void section(uint16_t type, const bytes& body)
    {
        put16(file, type);
        put32(file, uint32_t(body.size()));
        put32(file, uint32_t(crc32(0, body.data(), uInt(body.size()))));
        file.insert(file.end(), body.begin(), body.end());
        ++sections;
    }
    Maker(uint16_t version = 1, bytes extra = {})
    {
        bytes h = {'M', 'P', 'S', 'N', 'A', 'P', 0x1A, 0};
        put16(h, version), put16(h, 1), put16(h, 0), put16(h, 1), put16(h, 1);
        h.insert(h.end(), extra.begin(), extra.end());
        section(1, h);
        bytes os;
        os.push_back(1), os.push_back(0), put16(os, 0x1432), put16(os, 6), put16(os, 0x60), put16(os, 0), put16(os, 0xFFFF),
            put16(os, 0);
        section(2, os);
        section(3, {0, 0, 0, 0});
    }
    void capture()
    {
        bytes c;
        put16(c, captures++), put32(c, 0), put16(c, 0);
        section(4, c);
    }
    void memory(uint32_t address, uint8_t space, size_t n)
    {
        bytes m;
        put32(m, address);
        m.push_back(space), m.push_back(0);
        m.resize(6 + n, 0xAB);
        section(5, m);
    }
    bytes end()
    {
        bytes e;
        put16(e, captures), put32(e, sections), put16(e, 0);
        section(0xFFFF, e);
        return file;
    }
};

// The ground for the tests that damage this capture: were it refused unaltered, the refusal of a
// damaged copy would show nothing. The two steps answer the /N:2 it was taken with.
TEST(CaptureFuzz, TheRealCaptureIsReadWhole)
{
    ASSERT_FALSE(real_capture().empty());
    EXPECT_EQ(refusal(real_capture()), "");
    simpc::Capture c = simpc::parse_capture(real_capture(), "F.DAT");
    EXPECT_EQ(c.steps.size(), 2u);
    EXPECT_TRUE(c.complete);
}

// Every cut: refused, the message naming the file and a byte offset.
TEST(CaptureFuzz, EveryTruncationIsRefused)
{
    const bytes& full = real_capture();
    ASSERT_FALSE(full.empty());
    // Starts at the empty file and stops one byte short of the whole, which is the one length that
    // must be read.
    for (size_t n = 0; n < full.size(); ++n) {
        std::string why = refusal(bytes(full.begin(), full.begin() + long(n)));
        ASSERT_FALSE(why.empty()) << "cut at " << n << " was read";
        // rfind from position 0 can match only at the start, so this asks for a prefix and not
        // just for the name somewhere in the message.
        ASSERT_EQ(why.rfind("F.DAT: ", 0), 0u) << why;
        ASSERT_NE(why.find("byte offset"), std::string::npos) << why;
    }
}

// A flipped bit inside a body always breaks its CRC; one in a section
// header breaks the CRC, the length or the order, or renames the section.
TEST(CaptureFuzz, BitFlipsAreRefusedOrHarmless)
{
    const bytes& full = real_capture();
    ASSERT_FALSE(full.empty());
    simpc::Capture good = simpc::parse_capture(full, "F.DAT");
    // Marks the bytes whose damage a CRC must catch. Offsets point at the section's prefix, so a
    // section at 28 with 14 bytes of body marks 38 to 51. What stays false is the prefixes, where
    // a flip may have other effects.
    std::vector<bool> in_body(full.size(), false);
    for (const auto& s : good.sections)
        for (uint64_t i = s.offset + 10; i < s.offset + 10 + s.length; ++i) in_body[i] = true;
    // The standard fixes the output of mt19937 for a seed, and the plain modulus adds nothing that
    // depends on the library, so a failure comes back with the same flips on the next run.
    std::mt19937 rng(1616);
    int read = 0;
    for (int i = 0; i < 3000; ++i) {
        // A fresh copy each time, so that exactly one bit differs. A CRC-32 detects every
        // single-bit error, which is why the body case below can demand that one message.
        bytes d = full;
        size_t at = rng() % d.size();
        d[at] ^= uint8_t(1u << (rng() % 8));
        std::string why = refusal(d);
        if (in_body[at]) {
            ASSERT_NE(why.find("CRC-32 does not hold"), std::string::npos) << "flip at " << at << ": " << why;
        } else if (why.empty()) {
            ++read;  // a type renamed to one this reader does not know: skipped
        }
        if (!why.empty()) ASSERT_NE(why.find("byte offset"), std::string::npos) << why;
    }
    // The number is printed and not asserted: it depends on which prefixes the flips happen to hit
    // in the capture.
    std::printf("capture fuzz: 3000 flips, %d read as a harmless unknown section\n", read);
}

// Length fields set wrong, with the CRC mended or not.
TEST(CaptureFuzz, LengthFieldsThatLieAreRefused)
{
    const bytes& full = real_capture();
    simpc::Capture good = simpc::parse_capture(full, "F.DAT");
    for (const auto& s : good.sections) {
        // Worked in 64 bits, so that adding to a length cannot wrap. For an empty body, length
        // minus 1 does wrap, and its low four bytes give FFFFFFFFh, which is still a wrong length.
        for (uint64_t len : {uint64_t(0), uint64_t(s.length) - 1, uint64_t(s.length) + 1, uint64_t(s.length) + 4096,
                             uint64_t(full.size()), uint64_t(0xFFFFFFFF)}) {
            // An empty section already has length 0; writing that again would leave the file good,
            // and the test would demand its refusal.
            if (len == s.length) continue;
            bytes d = full;
            // The length field starts 2 bytes into the prefix, low byte first: 4110 (100Eh) is
            // written 0E 10 00 00.
            for (int k = 0; k < 4; ++k) d[s.offset + 2 + size_t(k)] = uint8_t(len >> (8 * k));
            std::string why = refusal(d);
            EXPECT_FALSE(why.empty()) << simpc::capture::section_name(s.type) << " at " << s.offset << " with length "
                                      << len;
        }
    }
}

// Hostile contents with checksums that hold: each refused for its reason.
TEST(CaptureFuzz, HostileContentsAreRefusedForTheirReason)
{
    struct Hostile {
        const char* name;
        bytes file;
        const char* says;
    };
    std::vector<Hostile> cases;
    auto with_memory = [](uint32_t address, uint8_t space, size_t n) {
        Maker m;
        m.capture();
        m.memory(address, space, n);
        return m.end();
    };
    cases.push_back({"video memory", with_memory(0xB8000, 0, 16), "overlaps video memory"});
    cases.push_back({"into video memory", with_memory(0x9FFF0, 0, 64), "overlaps video memory"});
    cases.push_back({"the BIOS", with_memory(0xEFFF0, 0, 64), "overlaps the BIOS"});
    cases.push_back({"interrupt table", with_memory(0x400, 0, 16), "below 500h"});
    cases.push_back({"program memory", with_memory(0x80000, 0, 16), "program's memory"});
    cases.push_back({"board below 1 MB", with_memory(0xD0000, 1, 16), "below 1 MB"});
    cases.push_back({"board across a page", with_memory(0x200FF0, 1, 32), "crosses a 4 KB page"});
    cases.push_back({"block too long", with_memory(0x1000, 0, 4097), "1 to 4096"});
    cases.push_back({"empty block", with_memory(0x1000, 0, 0), "1 to 4096"});
    cases.push_back({"unknown space", with_memory(0x1000, 7, 16), "memory space 7"});
    {
        Maker m;
        m.capture();
        m.memory(0x1000, 0, 64);
        m.memory(0x1030, 0, 64);
        cases.push_back({"overlap", m.end(), "overlaps the block at 01000h"});
    }
    {
        Maker m;
        m.memory(0x1000, 0, 16);
        cases.push_back({"memory before a capture", m.end(), "before the first capture"});
    }
    {
        Maker m;
        m.capture();
        bytes p;
        put16(p, 5);
        p.resize(2 + 12 * 2);
        m.section(7, p);
        cases.push_back({"samples without a driver", m.end(), "does not follow a Dovik driver"});
    }
    {
        Maker m;
        m.capture();
        bytes d = {1, 2, 0, 0, 0x00, 0x04, 0, 0, 0x00, 0xD8, 0x90, 0, 0, 0, 0, 0};
        m.section(6, d);
        bytes p;
        put16(p, 5);  // five ports, room for two
        p.resize(2 + 12 * 2);
        m.section(7, p);
        cases.push_back({"count past the body", m.end(), "too short for its fields"});
        Maker n;
        n.capture();
        n.section(6, d);
        bytes q;
        put16(q, 40);
        q.resize(2 + 12 * 40);
        n.section(7, q);
        cases.push_back({"count past the table", n.end(), "more than the driver's 32"});
    }
    {
        Maker m;
        for (int i = 0; i < 101; ++i) m.capture();
        cases.push_back({"101 captures", m.end(), "more than 100 captures"});
    }
    {
        bytes chain;
        put16(chain, 513), put16(chain, 0);
        chain.resize(4 + 22 * 513);
        Maker fresh;
        fresh.file.resize(fresh.file.size() - (10 + 4));  // its empty chain section, replaced
        fresh.sections--;
        fresh.section(3, chain);
        cases.push_back({"513 headers", fresh.end(), "more than 512"});
    }
    {
        Maker m;
        m.capture();
        bytes e;
        put16(e, 3), put32(e, m.sections), put16(e, 0);
        m.section(0xFFFF, e);
        cases.push_back({"end counts wrong", m.file, "it counts 3 captures"});
    }
    {
        Maker m;
        m.capture();
        cases.push_back({"no end", m.file, "no end section"});
        bytes after = Maker().end();
        Maker tail;
        tail.file = after;
        tail.section(4, {0, 0, 0, 0, 0, 0, 0, 0});
        cases.push_back({"after the end", tail.file, "after the end section"});
    }
    {
        bytes bad = Maker().end();
        bad[10] = 'X';
        // the CRC of the header no longer holds: the signature check comes first only when it does
        cases.push_back({"no signature", bad, "CRC-32 does not hold"});
        Maker m;
        m.file[0] = 2;
        cases.push_back({"header not first", m.end(), "not a capture file"});
    }
    for (const Hostile& h : cases) {
        std::string why = refusal(h.file);
        EXPECT_NE(why.find(h.says), std::string::npos) << h.name << ": " << why;
        EXPECT_NE(why.find("byte offset"), std::string::npos) << h.name << ": " << why;
        EXPECT_EQ(why.rfind("F.DAT: ", 0), 0u) << h.name << ": " << why;
    }
}

// What the reader takes but this machine cannot place: refused when the
// replay is built, naming the file and the driver section.
TEST(CaptureFuzz, TheReplayRefusesWhatDoesNotFitTheMachine)
{
    auto veldrane = [](uint16_t seg, uint16_t entry) {
        bytes d = {2, 2, 0x40, 0};
        put16(d, seg), put16(d, 0), put16(d, 0), put16(d, entry), put32(d, 0);
        return d;
    };
    auto dovik = [](uint16_t window, uint16_t ptbl) {
        bytes d = {1, 2, 0, 0};
        put16(d, 0x400), put16(d, 0), put16(d, window), put16(d, ptbl), put32(d, 0);
        return d;
    };
    struct Bad {
        const char* name;
        bytes driver;
        bool with_memory;
        const char* says;
    };
    const Bad cases[] = {
        {"entry in video memory", veldrane(0xB800, 0x0010), false, "lies outside the memory a replay can place"},
        {"entry on captured memory", veldrane(0x0200, 0x0010), true, "lies on captured memory"},
        {"window in the BIOS", dovik(0xF800, 0x0090), false, "board window F800:0000"},
        {"page table in video memory", dovik(0xD800, 0xA000), false, "page table at A000:0000"},
        {"page table on captured memory", dovik(0xD800, 0x01F0), true, "page table at 01F0:0000"},
    };
    for (const Bad& b : cases) {
        Maker m;
        m.capture();
        if (b.with_memory) m.memory(0x2000, 0, 64);
        m.section(6, b.driver);
        std::string path = test::write_temp(m.end(), "PLACE.DAT");
        EXPECT_EQ(refusal(m.file), "") << b.name << ": the reader takes it";
        try {
            simpc::Simulation sim(json{{"capture", path}});
            ADD_FAILURE() << b.name << ": replayed";
        } catch (const simpc::CaptureError& e) {
            std::string why = e.what();
            EXPECT_NE(why.find(b.says), std::string::npos) << b.name << ": " << why;
            EXPECT_NE(why.find("driver section at byte offset"), std::string::npos) << b.name << ": " << why;
        }
    }
}

// Files a flipped bit left readable replay without fault: the monitors run
// on them until the time asked for.
TEST(CaptureFuzz, FlippedFilesThatAreReadAlsoReplay)
{
    const bytes& full = real_capture();
    ASSERT_FALSE(full.empty());
    std::mt19937 rng(4242);
    int replayed = 0;
    // Most flips are refused, so it takes many tries to find readable files. The search ends at 8
    // of them, each replayed with both monitors.
    for (int i = 0; i < 4000 && replayed < 8; ++i) {
        bytes d = full;
        // The right side of an assignment is evaluated first in C++17, so the first draw chooses
        // the bit and the second the byte. Splitting the line the other way round would change
        // which files the seed yields.
        d[rng() % d.size()] ^= uint8_t(1u << (rng() % 8));
        if (!refusal(d).empty()) continue;
        std::string path = test::write_temp(d, "FLIP.DAT");
        for (const char* program : {"dovikx", "VELDRAX"}) {
            try {
                simpc::Simulation sim(json{{"capture", path},
                                           {"keys", json::array({{{"key", "Space"}, {"at_ms", 50}}})},
                                           {"stop_at_ms", 300}});
                sim.run(test::exe(program));
                // run() has to come back with a reason for the end, be it the time limit or
                // another stop.
                EXPECT_NE(sim.machine().stop_kind(), simpc::Machine::Stop::running);
            } catch (const simpc::CaptureError&) {
                // refused by the replay: as good
            }
        }
        ++replayed;
    }
    // Without this the test would pass when no flipped file was readable and nothing had been
    // replayed.
    EXPECT_GT(replayed, 0);
}

// --save DIR: the files the program made or changed, under DIR/<drive>/,
// and nothing else; a capture saved so replays.
TEST(CaptureFuzz, SaveWritesTheFilesTheProgramMade)
{
    namespace fs = std::filesystem;
    std::string dir = test::temp_dir() + "saved";
    // OLD.TXT is on the disk before the program starts, so that --save has a file to leave out.
    std::string sc = test::write_text(
        "{\"os\": {}, \"dovik\": {\"nports\": 2}, \"drives\": {\"C\": {\"files\": {\"OLD.TXT\": \"kept\"}}}}",
        "site.json");
    // --stdout puts the program's output in a file on the simulated drive, which therefore counts
    // as made by the run and has to be saved, its directory included.
    auto r = test::simpc({"-q", "-s", sc, "mpsnap", "--tail", "/N:2", "--stdout", "C:\\LOG\\SNAP.TXT", "--save", dir});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir + "/C/MPSNAP.DAT"));
    EXPECT_TRUE(fs::is_regular_file(dir + "/C/LOG/SNAP.TXT"));
    EXPECT_FALSE(fs::exists(dir + "/C/OLD.TXT")) << "a file the program did not touch";
    auto info = test::simpc({"--capture-info", dir + "/C/MPSNAP.DAT"});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("capture 2:"), std::string::npos) << info.out;
    auto replay = test::simpc({"-s", dir + "/C/MPSNAP.DAT", "dovikx", "--until", "6000", "--screen"});
    // 124 is the exit code where the time from --until ends the monitor, so the replay got as far
    // as 6000 ms without being refused or stopped.
    EXPECT_EQ(replay.code, 124) << replay.err;
    EXPECT_NE(replay.out.find("Driver Overview"), std::string::npos) << replay.out;
}

// A later version's file: an unknown section and a longer header are read.
TEST(CaptureFuzz, ALaterVersionIsReadAsFarAsItIsKnown)
{
    Maker m(2, {1, 2, 3, 4});
    m.section(0x77, {9, 9, 9});
    m.capture();
    m.memory(0x1000, 0, 32);
    bytes f = m.end();
    EXPECT_EQ(refusal(f), "");
    simpc::Capture c = simpc::parse_capture(f, "F.DAT");
    EXPECT_EQ(c.version, 2);
    ASSERT_EQ(c.steps.size(), 1u);
    EXPECT_EQ(c.steps[0].blocks.size(), 1u);
    EXPECT_NE(simpc::capture_info(c).find("newer than this reader's 1"), std::string::npos);
}

// The command: --capture-info lists the sections and whether each CRC
// holds; a damaged file is exit 123 naming it, for -s as for the key.
TEST(CaptureFuzz, TheCommandRefusesDamagedFilesWithExitCode123)
{
    const bytes& full = real_capture();
    ASSERT_FALSE(full.empty());
    std::string good = test::write_temp(full, "GOOD.DAT");
    auto info = test::simpc({"--capture-info", good});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("format version 1"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Dovik driver at 0400:0000"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Veldrane driver at 0200:0040"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("CRC holds"), std::string::npos) << info.out;

    bytes flipped = full;
    simpc::Capture c = simpc::parse_capture(full, "F.DAT");
    const auto& mem = c.sections.at(5);
    flipped[mem.offset + 12] ^= 0x40;
    std::string bad = test::write_temp(flipped, "BAD.DAT");
    auto binfo = test::simpc({"--capture-info", bad});
    EXPECT_EQ(binfo.code, 123) << binfo.err;
    EXPECT_NE(binfo.out.find("DOES NOT HOLD"), std::string::npos) << binfo.out;
    EXPECT_NE(binfo.err.find(bad), std::string::npos) << binfo.err;
    EXPECT_NE(binfo.err.find("byte offset " + std::to_string(mem.offset + 6)), std::string::npos) << binfo.err;

    auto run = test::simpc({"-s", bad, "dovikx"});
    EXPECT_EQ(run.code, 123) << run.err;
    EXPECT_NE(run.err.find("section 5"), std::string::npos) << run.err;
    std::string sc = test::write_text("{\"capture\": \"BAD.DAT\", \"stop_at_ms\": 100}", "bad.json");
    auto key = test::simpc({"-s", sc, "dovikx"});
    EXPECT_EQ(key.code, 123) << key.err;
    std::string cut = test::write_temp(bytes(full.begin(), full.begin() + long(full.size() / 2)), "CUT.DAT");
    auto trunc = test::simpc({"-s", cut, "VELDRAX"});
    EXPECT_EQ(trunc.code, 123) << trunc.err;
    EXPECT_NE(trunc.err.find("byte offset"), std::string::npos) << trunc.err;

    // The good one runs, by -s and by the key (a path relative to the scenario).
    auto ok = test::simpc({"-s", good, "dovikx", "--until", "100"});
    EXPECT_EQ(ok.code, 124) << ok.err;
    std::string gsc = test::write_text(
        "{\"capture\": \"GOOD.DAT\", \"keys\": [{\"key\": \"Space\", \"at_ms\": 50}], \"stop_at_ms\": 100}",
        "good.json");
    auto gk = test::simpc({"-s", gsc, "VELDRAX"});
    EXPECT_EQ(gk.code, 124) << gk.err;
    std::string both = test::write_text("{\"capture\": \"GOOD.DAT\", \"os\": {}}", "both.json");
    auto b = test::simpc({"-s", both, "dovikx"});
    EXPECT_EQ(b.code, 123) << b.err;
    EXPECT_NE(b.err.find("not with \"os\""), std::string::npos) << b.err;
}

}  // namespace
