// The capture reader against damaged and hostile files: every truncation of
// a real capture, bit flips from a fixed seed, length fields set wrong, and
// hand-made files whose checksums hold but whose contents do not fit a
// machine.  Each is refused with a CaptureError that names the file, the
// section and the byte offset, or (a section of a later version, a flip
// that only renames a section to an unknown type) read; never a crash.
// The simpc command then answers such a file with exit code 123.
#include <gtest/gtest.h>

#include <zlib.h>

#include <ctime>
#include <random>
#include <regex>
#include <tuple>

#include "harness.h"
#include "shared/capture_format.h"
#include "simpc/capture/capture.h"
#include "simpc_run.h"

namespace {

using json = nlohmann::json;
using bytes = std::vector<uint8_t>;

// A real capture: mpsnap with both drivers, /L, two captures.
const bytes& real_capture()
{
    // Made once in each test process and shared by the tests, as it takes a whole simulated run.
    // The tests change copies of it and never the vector itself.
    static bytes b = [] {
        json sc = {{"os", json::object()},
                   {"dovik", {{"nports", 2}, {"input_size", 64}, {"output_size", 32}}},
                   {"veldrane", {{"nports", 2}}}};
        simpc::Simulation sim(sc);
        sim.run(test::exe("mpsnap"), "/L /N:2");
        const auto* f = sim.dos().file("C:\\MPSNAP.DAT");
        // The file is copied out because the simulation that owns it ends with this lambda. If
        // mpsnap wrote nothing the result is empty, which the tests check for before they index
        // into it.
        return f ? *f : bytes{};
    }();
    return b;
}

// Whether a refusal names its place: the file, the section (or the
// header or the end of the file) and the byte offset of the field.
bool names_its_place(const std::string& why, const char* name = "F.DAT")
{
    // Matches, for example, "F.DAT: section 5 (memory), byte offset 120: text". The "simpc: " in
    // front is optional because the same check serves the exception's message and the command's
    // error output. The file's name may hold no colon, since the pattern takes it up to the first
    // one.
    static const std::regex kPlace(R"(^(simpc: )?[^:]*: (section [0-9]+ \([a-z_]+\)|the header|the end), byte offset [0-9]+: .+)");
    return why.find(name) != std::string::npos && std::regex_search(why, kPlace);
}

// The refusal of data, or "" when it is read.
std::string refusal(const bytes& data, const char* name = "F.DAT")
{
    // Only CaptureError counts as a refusal. Another exception passes through and fails the test,
    // which is how a reader that trips over bad data shows. The use is left at parse_capture's
    // default, under which values of a damaged site are refused as well.
    try {
        simpc::parse_capture(data, name);
        return "";
    } catch (const simpc::CaptureError& e) {
        return e.what();
    }
}

// --- hand-made files ----------------------------------------------------

void put16(bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
// Low word first, and low byte first within it: 000B8000h is written as 00 80 0B 00.
void put32(bytes& b, uint32_t v) { put16(b, uint16_t(v)), put16(b, uint16_t(v >> 16)); }

// Bodies by the records of the format (shared/capture_format.h).
template <class T>
bytes body(const T& r, size_t n = sizeof(T))
{
    // Copies the record as it lies in memory, so the record's layout must be the file's, without
    // padding, and the host little-endian. n must not exceed the record's size.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    return bytes(p, p + n);
}

// A device header of the chain: where it lies and its name.
struct ChainLink {
    // The segment comes first here, while capture_far in the records has the offset first. The
    // name must have eight characters, filled up with blanks, because chain() copies eight bytes
    // without looking for an end.
    uint16_t seg, off;
    const char* name;
};
// The chain the drivers below are found in: NUL at 0070:0000, the Dovik
// driver at 0400:0000 (chain index 1), the Veldrane driver at 0200:0040 (2).
const std::vector<ChainLink> kChain = {{0x0070, 0, "NUL     "}, {0x0400, 0, "$$DOVIK2"}, {0x0200, 0x40, "VELDRN2$"}};

// Builds a capture file in order. The constructor writes the header, os and chain sections;
// capture(), memory(), driver() and list() append to it; end() closes it and returns a copy. The
// members are open so that a test can spoil one value and leave the rest right, which lets it ask
// for one particular refusal.
struct Maker {
    bytes file;
    // Counts the sections written, the header among them. The end section states this number, so
    // code that cuts sections out of the file by hand must correct it.
    uint32_t sections = 0;
    // Both the index the next capture gets and the number the end section states.
    uint16_t captures = 0;
    // Kept from the header so that dovik() and veldrane() can add the line lists that a file with
    // the /L flag has.
    uint16_t flags = 0;
    size_t header_end = 0;  // where the os section begins
    // Writes a section header of 10 bytes and then the body: the type at 0, the length at 2, the
    // CRC-32 at 6, the body at 10. The CRC covers the body alone, so a test that changes a type or
    // a length does not disturb it. Many tests use these offsets as plain numbers.
    void section(uint16_t type, const bytes& b)
    {
        put16(file, type);
        put32(file, uint32_t(b.size()));
        put32(file, uint32_t(crc32(0, b.data(), uInt(b.size()))));
        file.insert(file.end(), b.begin(), b.end());
        ++sections;
    }
    // extra lengthens the header's body past its 18 known bytes, as a later version might. The
    // chain is written here too, so a new Maker already holds three sections.
    Maker(uint16_t version = capture_format::kVersion, bytes extra = {},
          uint16_t reader_version = capture_format::kReaderVersion, uint16_t flags = 0)
        : flags(flags)
    {
        // The signature takes 8 bytes, then come five words: version, reader version, flags,
        // count, interval. In the file the count thus lies at 10 + 14 = 24 and the interval at 26,
        // where the tests below patch them.
        capture_format::header_rec h{{'M', 'P', 'S', 'N', 'A', 'P', 0x1A, 0}, version, reader_version, flags, 1, 1};
        bytes hb = body(h);
        hb.insert(hb.end(), extra.begin(), extra.end());
        section(capture_format::kSecHeader, hb);
        header_end = file.size();
        chain(kChain);
    }
    // The os and chain sections (after the header, in place of any before):
    // the links in order, each header pointing to the next.
    void chain(const std::vector<ChainLink>& links, uint16_t sysdat = 0x60, uint8_t end = 0)
    {
        // Whatever follows the header is dropped, captures included, and both counters start
        // again. A test that changes the chain must therefore do so before it adds its capture, or
        // add the capture anew.
        file.resize(header_end);
        sections = 1;
        captures = 0;
        // An empty chain starts at FFFF:0000. Otherwise the os section points to the first link.
        capture_format::capture_far first = links.empty() ? capture_format::capture_far{0, 0xFFFF}
                                                          : capture_format::capture_far{links[0].off, links[0].seg};
        section(capture_format::kSecOs, body(capture_format::os_rec{1, 0, 0x1432, 6, sysdat, first, 0}));
        bytes c;
        // The body starts with the count, the byte that tells how the walk of the chain ended, and
        // a zero byte: 4 bytes before the first entry.
        put16(c, uint16_t(links.size())), c.push_back(end), c.push_back(0);
        for (size_t i = 0; i < links.size(); ++i) {
            // An entry is 22 bytes: 4 for the address and 18 for the device header that lies
            // there, whose first 4 bytes point to the next. The last link points to FFFF:FFFF, the
            // end of a DOS device chain.
            put16(c, links[i].off), put16(c, links[i].seg);
            if (i + 1 < links.size()) put16(c, links[i + 1].off), put16(c, links[i + 1].seg);
            else put16(c, 0xFFFF), put16(c, 0xFFFF);
            // The attribute word and the strategy and interrupt offsets of a DOS device header,
            // left 0.
            c.resize(c.size() + 6);
            c.insert(c.end(), links[i].name, links[i].name + 8);
        }
        section(capture_format::kSecChain, c);
    }
    void capture(uint32_t ticks = 0)
    {
        // The record has the day before the month and the minute before the hour, so this is 5
        // January 2026, 12:00:00.00. The index rises by itself from 0.
        capture_format::capture_rec c{captures++, ticks, 2026, 5, 1, 0, 12, 0, 0};
        section(capture_format::kSecCapture, body(c));
    }
    // The body is the address, the space and a zero byte, then n bytes of fill. Space 0 is memory
    // below 1 MB, space 1 a board's memory above it. An n of 0 makes a block without data, which
    // one of the tests wants.
    void memory(uint32_t address, uint8_t space, size_t n, uint8_t fill = 0xAB)
    {
        bytes m;
        put32(m, address);
        m.push_back(space), m.push_back(0);
        m.resize(6 + n, fill);
        section(capture_format::kSecMemory, m);
    }
    // The same for given contents, in space 0.
    void memory(uint32_t address, const bytes& b)
    {
        bytes m;
        put32(m, address);
        m.push_back(0), m.push_back(0);
        m.insert(m.end(), b.begin(), b.end());
        section(capture_format::kSecMemory, m);
    }
    void driver(const capture_format::driver_rec& d) { section(capture_format::kSecDriver, body(d)); }
    // A per-port list of n entries of `entry` bytes (zeros).
    void list(uint16_t type, uint16_t n, size_t entry)
    {
        // The count is written as given and the entries are zeros that fit it exactly. Tests of a
        // count that does not fit its body build the section by hand.
        bytes p;
        put16(p, n);
        p.resize(2 + entry * n);
        section(type, p);
    }
    // The header's count is the captures made (when 1 to 100), so that the end's status 0 holds.
    bytes end()
    {
        // Sets the header's count to the captures made, but only in a file that still begins with
        // a header section and has a count in range. A test that has spoiled the first byte, or
        // made 101 captures, keeps its file as it was.
        if (file.size() >= 28 && file[0] == 1 && captures >= 1 && captures <= 100) {
            uint32_t n = uint32_t(file[2] | file[3] << 8 | file[4] << 16 | uint32_t(file[5]) << 24);
            // The length is read from the file because a test may have lengthened the header. It
            // must reach past the count, bytes 14 and 15 of the body, and must not run past the
            // file.
            if (n >= 16 && 10 + n <= file.size()) {
                file[24] = uint8_t(captures), file[25] = 0;
                // The count lies in the body, so the header's CRC has to be computed again, or the
                // file would be refused for its checksum and not for what the test is about.
                uint32_t crc = uint32_t(crc32(0, file.data() + 10, uInt(n)));
                for (int k = 0; k < 4; ++k) file[6 + size_t(k)] = uint8_t(crc >> (8 * k));
            }
        }
        bytes e;
        // The number of sections is taken before the end section is appended, as the end counts
        // those before it. The last word is status 0, all captures taken.
        put16(e, captures), put32(e, sections), put16(e, 0);
        section(0xFFFF, e);
        return file;
    }
};

// A Dovik driver at 0400:0000, its window at D800, its page table at 0090.
capture_format::driver_rec dovik_rec(uint16_t window = 0xD800, uint16_t ptbl = 0x0090, uint32_t board = 0)
{
    // The chain index and the header's address must name the same link of kChain, the second, or
    // the reader refuses the driver. The address is written offset first.
    return {capture_format::kKindDovik, 2, {0, 0x400}, 1, window, ptbl, 0, board};
}
// Its driver data as the driver section gives them (ports, window and
// page-table segments, the board's address), the rest 0.
bytes dovik_data(const capture_format::driver_rec& d)
{
    // The reader compares these bytes with the driver section, so data and section must be made
    // from the same record. Tests of a contradiction make them from two.
    bytes b(754, 0);
    b[32] = d.ports;
    b[43] = uint8_t(d.window_seg), b[44] = uint8_t(d.window_seg >> 8);
    b[48] = uint8_t(d.ptbl_seg), b[49] = uint8_t(d.ptbl_seg >> 8);
    if (d.board) {
        b[438] = 16;
        // Board addresses that are 4 KB aligned have their low bits free, and the lowest three are
        // set here beside the address: 101000h is stored as 07 10 10 00.
        for (int k = 0; k < 4; ++k) b[116 + size_t(k)] = uint8_t((d.board | 0x7) >> (8 * k));
    }
    return b;
}
// Its driver data and window record (zeros: rings of 0 bytes) captured.
void dovik_memory(Maker& m, const capture_format::driver_rec& d = dovik_rec())
{
    // A real-mode address is segment * 16 + offset, so the data at 0400:0000 go to 4000h and the
    // window record at D800:0000 to D8000h. Both follow the record handed in, so a moved driver
    // takes its memory with it.
    m.memory(uint32_t(d.header.seg) * 16 + d.header.off, dovik_data(d));
    m.memory(uint32_t(d.window_seg) * 16, 0, 528, 0);
}
// The whole driver: memory, driver section, samples (and /L's line states).
void dovik(Maker& m, const capture_format::driver_rec& d = dovik_rec())
{
    // The lists must come after the driver section they belong to, since samples that follow no
    // Dovik driver are refused. The line states are added when the file's flags ask for them.
    dovik_memory(m, d);
    m.driver(d);
    m.list(capture_format::kSecDovikPorts, d.ports, sizeof(capture_format::port_sample));
    if (m.flags & capture_format::kFlagLines) m.list(capture_format::kSecDovikLines, d.ports, 2);
}
// A Veldrane driver at 0200:0040.
capture_format::driver_rec veldrane_rec(uint16_t entry, uint16_t seg = 0x200)
{
    // The entry is an offset in the driver's segment, not one from the header. Chain index 2 is
    // the link of kChain at 0200:0040.
    return {capture_format::kKindVeldrane, 2, {0x40, seg}, 2, 0, 0, entry, 0};
}
// Its header (ports, the entry point from the header, its counters table
// at 0200h and settings at 0700h of its segment) and tables captured.
void veldrane_memory(Maker& m, const capture_format::driver_rec& d, const bytes* table = nullptr)
{
    const uint32_t seg = uint32_t(d.header.seg) * 16;
    bytes h(86, 0);
    h[32] = d.ports;
    // The header stores the entry relative to itself: 1000h in a driver at offset 40h is stored as
    // 0FC0h. The reader compares it with the driver section's absolute value.
    uint16_t rel = uint16_t(d.serial_entry - d.header.off);
    h[84] = uint8_t(rel), h[85] = uint8_t(rel >> 8);
    // The word at 82 is the counters table's offset in the segment, 0200h. The table in turn
    // begins with the offset of the settings, 0700h.
    h[82] = 0x00, h[83] = 0x02;
    m.memory(seg + d.header.off, h);
    // 4 bytes and then 64 ports of 16 bytes make 1028. For segment 0200h the header lies at 2040h,
    // this table at 2200h to 2603h and the settings at 2700h, so the blocks do not overlap.
    bytes counters(1028, 0);
    counters[0] = 0x00, counters[1] = 0x07;
    // A table handed in replaces the default one whole, so it must hold the settings' offset
    // itself.
    m.memory(seg + 0x200, table ? *table : counters);
    m.memory(seg + 0x700, 0, 256, 0);
}
void veldrane(Maker& m, const capture_format::driver_rec& d)
{
    // In the order that dovik() keeps: memory, driver section, its lists.
    veldrane_memory(m, d);
    m.driver(d);
    m.list(capture_format::kSecVeldraneDiag, d.ports, sizeof(capture_format::diag_result));
    if (m.flags & capture_format::kFlagLines) m.list(capture_format::kSecVeldraneMsr, d.ports, 2);
}

TEST(CaptureFuzz, TheRealCaptureIsReadWhole)
{
    ASSERT_FALSE(real_capture().empty());
    EXPECT_EQ(refusal(real_capture()), "");
    simpc::Capture c = simpc::parse_capture(real_capture(), "F.DAT");
    // One step for each of the two captures that /N:2 asked for. The later tests damage this file,
    // so their refusals mean something only while it is read without a complaint.
    EXPECT_EQ(c.steps.size(), 2u);
    EXPECT_TRUE(c.complete);
}

// Every cut: refused, the message naming the file and a byte offset.
TEST(CaptureFuzz, EveryTruncationIsRefused)
{
    const bytes& full = real_capture();
    ASSERT_FALSE(full.empty());
    // The whole length is left out, as that file is read. A cut between two sections, where the
    // checksums before it still hold, is refused as well because the end section is then missing.
    for (size_t n = 0; n < full.size(); ++n) {
        std::string why = refusal(bytes(full.begin(), full.begin() + long(n)));
        ASSERT_FALSE(why.empty()) << "cut at " << n << " was read";
        // rfind with position 0 asks whether the message begins with the file's name, without
        // searching the rest of it.
        ASSERT_EQ(why.rfind("F.DAT: ", 0), 0u) << why;
        ASSERT_TRUE(names_its_place(why)) << why;
    }
}

// A flipped bit inside a body always breaks its CRC; one in a section
// header breaks the CRC, the length or the order, or renames the section.
TEST(CaptureFuzz, BitFlipsAreRefusedOrHarmless)
{
    const bytes& full = real_capture();
    ASSERT_FALSE(full.empty());
    simpc::Capture good = simpc::parse_capture(full, "F.DAT");
    // Marks the bytes that a CRC covers, from the sections of the sound file. The 10 bytes of each
    // section header stay unmarked, and a flip there may be refused for several reasons or be
    // read.
    std::vector<bool> in_body(full.size(), false);
    for (const auto& s : good.sections)
        for (uint64_t i = s.offset + 10; i < s.offset + 10 + s.length; ++i) in_body[i] = true;
    // A fixed seed, and mt19937 gives the same numbers on each platform, so a failure comes back
    // on the next run.
    std::mt19937 rng(1616);
    int read = 0;
    for (int i = 0; i < 3000; ++i) {
        bytes d = full;
        size_t at = rng() % d.size();
        d[at] ^= uint8_t(1u << (rng() % 8));
        std::string why = refusal(d);
        // These bytes lie in the header's body and would break its CRC too. The reader looks at
        // the signature first, so a file that is no capture is not called a damaged one.
        if (at >= 10 && at < 18) {  // the signature, checked before anything else
            ASSERT_NE(why.find("not an MPSNAP capture file"), std::string::npos) << "flip at " << at << ": " << why;
        } else if (in_body[at]) {
            ASSERT_NE(why.find("CRC-32 does not hold"), std::string::npos) << "flip at " << at << ": " << why;
        } else if (why.empty()) {
            ++read;  // a type renamed to one this reader does not know: skipped
        }
        if (!why.empty()) ASSERT_TRUE(names_its_place(why)) << why;
    }
    std::printf("capture fuzz: 3000 flips, %d read as a harmless unknown section\n", read);
}

// Length fields set wrong, with the CRC mended or not.
TEST(CaptureFuzz, LengthFieldsThatLieAreRefused)
{
    const bytes& full = real_capture();
    simpc::Capture good = simpc::parse_capture(full, "F.DAT");
    for (const auto& s : good.sections) {
        // Around the true length, far past it, and the largest value. A reader that added
        // FFFFFFFFh to an offset in 32 bits would wrap: 10 + FFFFFFFFh gives 9, which looks as if
        // it lay within the file.
        for (uint64_t len : {uint64_t(0), uint64_t(s.length) - 1, uint64_t(s.length) + 1, uint64_t(s.length) + 4096,
                             uint64_t(full.size()), uint64_t(0xFFFFFFFF)}) {
            if (len == s.length) continue;
            bytes d = full;
            // Changes the four bytes of the length and nothing else. The CRC stays that of the
            // true body, so a length that still fits the file covers other bytes than the checksum
            // was made for.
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
    // The text is a piece of the message expected. Being refused is not enough: a file refused for
    // another reason would show that the check under test was never reached.
    struct Hostile {
        const char* name;
        bytes file;
        const char* says;
    };
    std::vector<Hostile> cases;
    // Maker computes the checksums over whatever it is given, so these files pass the CRC check
    // and reach the checks of the contents.
    auto with_memory = [](uint32_t address, uint8_t space, size_t n) {
        Maker m;
        m.capture();
        m.memory(address, space, n);
        return m.end();
    };
    cases.push_back({"video memory", with_memory(0xB8000, 0, 16), "overlaps video memory"});
    // 9FFF0h and 64 bytes reach A002Fh. The block also lies in the program's memory, and the
    // message expected is that of the video memory it runs into.
    cases.push_back({"into video memory", with_memory(0x9FFF0, 0, 64), "overlaps video memory"});
    cases.push_back({"the BIOS", with_memory(0xEFFF0, 0, 64), "overlaps the BIOS"});
    cases.push_back({"interrupt table", with_memory(0x400, 0, 16), "below 500h"});
    cases.push_back({"program memory", with_memory(0x80000, 0, 16), "program's memory"});
    cases.push_back({"board below 1 MB", with_memory(0xD0000, 1, 16), "below 1 MB"});
    // 200FF0h and 32 bytes reach 20100Fh, past the page's end at 200FFFh.
    cases.push_back({"board across a page", with_memory(0x200FF0, 1, 32), "crosses a 4 KB page"});
    cases.push_back({"block too long", with_memory(0x1000, 0, 4097), "1 to 4096"});
    cases.push_back({"empty block", with_memory(0x1000, 0, 0), "1 to 4096"});
    cases.push_back({"unknown space", with_memory(0x1000, 7, 16), "memory space 7"});
    {
        Maker m;
        m.capture();
        m.memory(0x1000, 0, 64);
        // The first block covers 1000h to 103Fh, so its last 16 bytes are given twice.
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
        // Five entries are claimed and two are there, yet the missing driver is what the reader
        // must report first.
        put16(p, 5);
        p.resize(2 + 12 * 2);
        m.section(7, p);
        cases.push_back({"samples without a driver", m.end(), "does not follow a Dovik driver"});
    }
    {
        Maker m;
        m.capture();
        bytes d = body(dovik_rec());
        // The driver's memory is not captured in this file or the next. The faults of the lists
        // have to be reported before that lack, or the texts expected here would not appear.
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
        // This body does hold its 40 entries, so it passes the check of its length and is refused
        // because the driver has 2 ports.
        put16(q, 40);
        q.resize(2 + 12 * 40);
        n.section(7, q);
        cases.push_back({"count past the table", n.end(), "40 port samples for a driver of 2 ports"});
    }
    {
        Maker m;
        // end() leaves the header's count at 1 for more than 100 captures. The refusal expected is
        // that of the capture too many.
        for (int i = 0; i < 101; ++i) m.capture();
        cases.push_back({"101 captures", m.end(), "more than 100 captures"});
    }
    {
        bytes chain;
        put16(chain, 513), put16(chain, 0);
        chain.resize(4 + 22 * 513);
        Maker fresh;
        // Cuts off the chain section the constructor wrote, 10 + 4 + 22 * 3 = 80 bytes. The
        // section counter goes back by one with it, so that the end's count is right again after
        // the new chain.
        fresh.file.resize(fresh.file.size() - (10 + 4 + 22 * kChain.size()));  // its chain section, replaced
        fresh.sections--;
        fresh.section(3, chain);
        cases.push_back({"513 headers", fresh.end(), "more than 512"});
    }
    {
        Maker m;
        m.capture();
        bytes e;
        // Written by hand because end() would state the true number, 1.
        put16(e, 3), put32(e, m.sections), put16(e, 0);
        m.section(0xFFFF, e);
        cases.push_back({"end counts wrong", m.file, "it counts 3 captures"});
    }
    {
        Maker m;
        m.capture();
        cases.push_back({"no end", m.file, "no end section"});
        Maker one;
        one.capture();
        bytes after = one.end();
        Maker tail;
        // The Maker serves only to append a section: its own file is replaced by the finished one,
        // and its counters play no part as end() is not called on it.
        tail.file = after;
        tail.section(4, body(capture_format::capture_rec{0, 0, 2026, 5, 1, 0, 12, 0, 0}));
        cases.push_back({"after the end", tail.file, "after the end section"});
    }
    {
        bytes bad = Maker().end();
        // The first byte of the signature is changed and the CRC left as it was, so the file has
        // two faults and the message shows which is looked at first.
        bad[10] = 'X';
        // the signature is checked before the CRC
        cases.push_back({"no signature", bad, "the header, byte offset 10: not an MPSNAP capture file"});
        Maker m;
        // The first section is no longer a header by its type. end() sees this and does not patch
        // the count into it.
        m.file[0] = 2;
        cases.push_back({"header not first", m.end(), "the header, byte offset 0: not an MPSNAP capture file"});
    }
    for (const Hostile& h : cases) {
        std::string why = refusal(h.file);
        EXPECT_NE(why.find(h.says), std::string::npos) << h.name << ": " << why;
        EXPECT_TRUE(names_its_place(why)) << h.name << ": " << why;
        EXPECT_EQ(why.rfind("F.DAT: ", 0), 0u) << h.name << ": " << why;
    }
}

// What the file lacks, or gives twice in two ways: refused by every use.
// What this machine cannot place, or what would lie on what else is
// placed (the values of a damaged site): refused by the replay, read and
// listed by --capture-info and --diagnose.  Each names the section and the
// field's byte offset.
TEST(CaptureFuzz, WhatDoesNotFitTheMachineIsRefusedBeforeAnythingRuns)
{
    // make fills a file that already has its first capture. damage tells which behaviour is
    // expected: false, each use refuses the file; true, the replay alone does.
    struct Bad {
        const char* name;
        std::function<void(Maker&)> make;
        const char* says;
        bool damage;  // a damaged site's value, not the file's fault
    };
    const Bad cases[] = {
        {"Veldrane header not captured", [](Maker& m) { m.driver(veldrane_rec(0x1040)); m.list(9, 2, 6); },
         "the driver's header at 0200:0040 (86 bytes) is not in the capture's memory", false},
        {"entry on captured memory",
         [](Maker& m) { m.memory(0x3000, 0, 16); veldrane(m, veldrane_rec(0x1000)); }, "lies on captured memory", true},
        {"entry FFFFh", [](Maker& m) { veldrane(m, veldrane_rec(0xFFFF)); }, "outside the driver's code", true},
        {"entry inside the header", [](Maker& m) { veldrane(m, veldrane_rec(0x0050)); }, "outside the driver's code", true},
        {"Veldrane ports twice",
         [](Maker& m) { veldrane_memory(m, veldrane_rec(0x1000)); auto d = veldrane_rec(0x1000); d.ports = 3;
                        // The list has 3 entries, as the driver section says, so the one
                        // contradiction is with the 2 ports in the captured header.
                        m.driver(d); m.list(9, 3, 6); },
         "the driver section's ports 3, where the driver's header", false},
        {"Veldrane entry twice",
         [](Maker& m) { veldrane_memory(m, veldrane_rec(0x1000)); m.driver(veldrane_rec(0x1001)); m.list(9, 2, 6); },
         "the driver section's serial_entry 1001h, where the driver's header", false},
        {"Veldrane counters not captured",
         [](Maker& m) { auto d = veldrane_rec(0x1000); bytes h(86, 0); h[32] = 2, h[84] = 0xC0, h[85] = 0x0F, h[83] = 2;
                        // A header built by hand: 2 ports, the entry 0FC0h past 0040h, thus 1000h
                        // as in the driver section, and the counters table at 0200h. Of these
                        // three places only the header at 2040h is captured.
                        m.memory(0x2040, h); m.driver(d); m.list(9, 2, 6); },
         "counters table at 0200:0200", false},
        {"Dovik data not captured", [](Maker& m) { m.driver(dovik_rec()); m.list(7, 2, 12); }, "driver data at 0400:0000", false},
        {"Dovik ptbl_seg twice",
         [](Maker& m) { dovik_memory(m, dovik_rec(0xD800, 0x008F)); m.driver(dovik_rec()); m.list(7, 2, 12); },
         "the driver section's ptbl_seg 0090h, where the driver data (byte offset", false},
        {"Dovik window_seg twice",
         [](Maker& m) { dovik_memory(m); m.memory(0xD0000, 0, 528, 0); m.driver(dovik_rec(0xD000)); m.list(7, 2, 12); },
         "the driver section's window_seg D000h", false},
        {"Dovik ports twice",
         [](Maker& m) { dovik_memory(m); auto d = dovik_rec(); d.ports = 3; m.driver(d); m.list(7, 3, 12); },
         "the driver section's ports 0003h", false},
        {"driver off its chain header",
         [](Maker& m) { auto d = dovik_rec(); d.header = {0x10, 0x400}; dovik(m, d); }, "where chain header 1 lies at 0400:0000", false},
        {"driver under another name", [](Maker& m) { auto d = dovik_rec(); d.chain_index = 0; d.header = {0, 0x70};
                                                     // The driver's address is set to that of chain
                                                     // header 0 as well. With the address right, the name
                                                     // NUL is the one thing left to refuse.
                                                     dovik(m, d); }, "chain header 0 is not named $$DOVIK2", false},
        {"no samples", [](Maker& m) { dovik_memory(m); m.driver(dovik_rec()); }, "the driver has no dovik_ports section", false},
        {"driver data in the program's memory",
         [](Maker& m) { m.chain({kChain[0], {0x7000, 0, "$$DOVIK2"}, kChain[2]}); auto d = dovik_rec(); d.header = {0, 0x7000};
                        // chain() drops the capture that the loop below has made, so it is made
                        // again here.
                        m.capture(); dovik(m, d); },
         "memory at 70000h-702F1h lies in the program's memory", true},
        {"window in the BIOS", [](Maker& m) { dovik(m, dovik_rec(0xF800)); }, "board window F800:0000", true},
        {"window on the program", [](Maker& m) { dovik(m, dovik_rec(0x0800)); }, "board window 0800:0000", true},
        {"window record not captured", [](Maker& m) { m.memory(0x4000, dovik_data(dovik_rec())); m.driver(dovik_rec());
                                                      // The driver data are there and right, and the block
                                                      // at D8000h is left out.
                                                      m.list(7, 2, 12); },
         "window record at D800:0000", false},
        {"page table in video memory", [](Maker& m) { dovik(m, dovik_rec(0xD800, 0xA000)); }, "page table at A000:0000", true},
        {"page table on captured memory", [](Maker& m) { dovik(m, dovik_rec(0xD800, 0x03F0)); }, "page table at 03F0:0000", true},
        {"board in video memory", [](Maker& m) { dovik(m, dovik_rec(0xD800, 0x90, 0xB8000)); }, "board memory at 000B8000h", true},
        {"board not 4 KB aligned",
         [](Maker& m) { dovik_memory(m, dovik_rec(0xD800, 0x90, 0x200000)); m.driver(dovik_rec(0xD800, 0x90, 0x200800));
                        // The data say 200000h and the driver section 200800h. The contradiction
                        // is the file's own fault and is expected as the refusal, not the missing
                        // alignment.
                        m.list(7, 2, 12); },
         "the driver section's board 200800h, where the driver data", false},
    };
    for (const Bad& b : cases) {
        Maker m;
        m.capture();
        b.make(m);
        bytes f = m.end();
        // refusal() reads the file as the replay would, and the two commands below read it for
        // their own uses.
        std::string why = refusal(f);
        std::string path = test::write_temp(f, "PLACE.DAT");
        auto info = test::simpc({"--capture-info", path});
        auto diag = test::simpc({"--diagnose", path});
        if (!b.damage) {
            EXPECT_NE(why.find(b.says), std::string::npos) << b.name << ": " << why;
            EXPECT_EQ(info.code, 123) << b.name << ": " << info.err;
            EXPECT_NE(info.err.find(b.says), std::string::npos) << b.name << ": " << info.err;
            EXPECT_EQ(diag.code, 123) << b.name << ": " << diag.err;
            continue;
        }
        // The replay refuses the first damaged value; the others read it and list each.
        EXPECT_NE(why.find("byte offset"), std::string::npos) << b.name << ": " << why;
        // For this use the reader collects the values it would otherwise stop at. The first one
        // collected must have the very message the replay's refusal gave, so the two uses cannot
        // come to differ in what they check or in which order.
        simpc::Capture c = simpc::parse_capture(f, "F.DAT", simpc::CaptureUse::diagnose);
        ASSERT_FALSE(c.damage.empty()) << b.name;
        EXPECT_EQ(why, c.damage.front().message) << b.name;
        std::string all;
        // A bad value can bring others with it, so the expected text may stand in any message of
        // the list.
        for (const auto& d : c.damage) all += d.message + "\n";
        EXPECT_NE(all.find(b.says), std::string::npos) << b.name << ": " << all;
        EXPECT_NE(all.find("), byte offset"), std::string::npos) << b.name << ": " << all;
        EXPECT_EQ(info.code, 0) << b.name << ": " << info.err;
        EXPECT_NE(info.out.find("values of a damaged site"), std::string::npos) << b.name << ": " << info.out;
        EXPECT_NE(info.out.find(b.says), std::string::npos) << b.name << ": " << info.out;
        // The diagnosis may end with another code of its own, but not with that of a refused file.
        EXPECT_NE(diag.code, 123) << b.name << ": " << diag.err;
        auto replay = test::simpc({"-s", path, "dovikx"});
        EXPECT_EQ(replay.code, 123) << b.name << ": " << replay.err;
    }
}

// A file of one capture, which f fills.
std::function<bytes()> one_capture(const std::function<void(Maker&)>& f)
{
    // Returns a function and copies what it needs, since it is called long after one_capture() has
    // returned. The makers below work in the same way: the file is built when the loop at the end
    // calls for it.
    return [=] {
        Maker m;
        m.capture();
        f(m);
        return m.end();
    };
}

// Each limit of the reader and the check against the machine: at it, one
// below and one above, so that a dropped or shifted check shows.
TEST(CaptureFuzz, EachLimitHoldsAtItsBoundary)
{
    struct Edge {
        // The text is a part of the refusal expected, and a null pointer means that the file must
        // be read.
        const char* name;
        std::function<bytes()> make;
        const char* says;  // nullptr: read
    };
    auto mem = [](uint32_t at, uint8_t space, size_t n) { return one_capture([=](Maker& m) { m.memory(at, space, n); }); };
    auto captures = [](int n) {
        return [=] {
            Maker m;
            for (int i = 0; i < n; ++i) m.capture();
            return m.end();
        };
    };
    // Writes the chain by hand, as Maker::chain() cannot cut the body short. The third argument
    // goes into the byte that tells how the walk ended: the table below has 0 for a chain followed
    // to its end, 1 for one with more headers than the table holds and 2 for a loop.
    auto chain = [](uint16_t count, size_t short_by, uint8_t end = 0) {
        return [=] {
            bytes c;
            put16(c, count), c.push_back(end), c.push_back(0);
            for (uint16_t i = 0; i < count; ++i) {
                // All the headers lie at one address and each points to it, so the reader's check
                // that a header lies where the one before it points holds for a chain of any
                // length. An entry is again 4 + 4 + 14 = 22 bytes.
                put16(c, 0), put16(c, 0x0070);  // each at 0070:0000, where a replay can place it
                if (i + 1 < count) put16(c, 0), put16(c, 0x0070);
                else put16(c, 0xFFFF), put16(c, 0xFFFF);
                c.resize(c.size() + 14);
            }
            c.resize(c.size() - short_by);
            Maker m;
            m.file.resize(m.header_end);
            m.sections = 1;
            m.section(capture_format::kSecOs, body(capture_format::os_rec{1, 0, 0x1432, 6, 0x60, {0, 0x0070}, 0}));
            m.section(capture_format::kSecChain, c);
            m.capture();
            return m.end();
        };
    };
    // A driver of `ports` ports whose list `type` holds `count` entries, `short_by` bytes short.
    auto lists = [](uint16_t type, uint8_t ports, uint16_t count, size_t short_by) {
        // The file carries the /L flag and both lists that this asks for. Only the list of the
        // given type gets the count and the cut under test; the other is made right, so that it
        // cannot be the cause of a refusal.
        return [=] {
            Maker m(capture_format::kVersion, {}, capture_format::kReaderVersion, capture_format::kFlagLines);
            m.capture();
            const bool dovik = type == capture_format::kSecDovikPorts || type == capture_format::kSecDovikLines;
            capture_format::driver_rec d = dovik ? dovik_rec() : veldrane_rec(0x1000);
            // Set before the memory is made, so that the captured data and the driver section give
            // the same number of ports.
            d.ports = ports;
            if (dovik) dovik_memory(m, d);
            else veldrane_memory(m, d);
            m.driver(d);
            const uint16_t first = dovik ? capture_format::kSecDovikPorts : capture_format::kSecVeldraneDiag;
            // The lists stop at 32 Dovik or 64 Veldrane entries even when the driver has more
            // ports: 255 Veldrane ports give 64 entries, 2 give 2.
            const uint16_t all = std::min<uint16_t>(ports, dovik ? 32 : 64);
            auto put = [&](uint16_t t, uint16_t n, size_t cut) {
                const size_t entry = t == capture_format::kSecDovikPorts ? 12 : t == capture_format::kSecVeldraneDiag ? 6 : 2;
                bytes p;
                put16(p, n);
                // The cut comes off the end of the body, while the count still claims the full
                // number.
                p.resize(2 + entry * n - cut);
                if (t == capture_format::kSecVeldraneDiag)
                    for (size_t k = 0; k < n; ++k) p[2 + 6 * k] = 0xFF, p[3 + 6 * k] = 0xFF;
                m.section(t, p);
            };
            put(first, type == first ? count : all, type == first ? short_by : 0);
            const uint16_t second = dovik ? capture_format::kSecDovikLines : capture_format::kSecVeldraneMsr;
            put(second, type == second ? count : all, type == second ? short_by : 0);
            return m.end();
        };
    };
    auto line = [](uint8_t result, uint8_t bits = 0) {
        return [=] {
            Maker m(capture_format::kVersion, {}, capture_format::kReaderVersion, capture_format::kFlagLines);
            m.capture();
            dovik_memory(m);
            m.driver(dovik_rec());
            m.list(capture_format::kSecDovikPorts, 2, 12);
            // Two entries: port 0 with the result and bits under test, port 1 with zeros. The
            // first two bytes are the count, low byte first.
            m.section(capture_format::kSecDovikLines, {2, 0, result, bits, 0, 0});
            return m.end();
        };
    };
    auto version = [](uint16_t v, uint16_t reader) {
        return [=] {
            Maker m(v, {}, reader);
            m.capture();
            return m.end();
        };
    };
    auto header = [](uint16_t flags, uint16_t count, uint16_t interval) {
        return [=] {
            Maker m(capture_format::kVersion, {}, capture_format::kReaderVersion, flags);
            // Count and interval are patched in the finished header, and its CRC over the 18 bytes
            // of the body is computed again.
            m.file[24] = uint8_t(count), m.file[25] = uint8_t(count >> 8);
            m.file[26] = uint8_t(interval), m.file[27] = uint8_t(interval >> 8);
            uint32_t crc = uint32_t(crc32(0, m.file.data() + 10, 18));
            for (int k = 0; k < 4; ++k) m.file[6 + size_t(k)] = uint8_t(crc >> (8 * k));
            bytes e;
            m.capture();
            // One capture is made whatever the count says. The end's status is 0 when one was
            // asked for and 1, stopped by Esc, otherwise, since the reader refuses status 0 with
            // captures missing. end() is not used because it would overwrite the count.
            put16(e, m.captures), put32(e, m.sections), put16(e, count == 1 ? 0 : 1);
            m.section(0xFFFF, e);
            return m.file;
        };
    };
    auto status = [](uint16_t asked, uint16_t taken, uint16_t st) {
        return [=] {
            Maker m;
            // The number asked for goes in alone, without a change to the captures taken, so that
            // the two can disagree. Its low byte is enough for the small numbers used here.
            m.file[24] = uint8_t(asked);
            uint32_t crc = uint32_t(crc32(0, m.file.data() + 10, 18));
            for (int k = 0; k < 4; ++k) m.file[6 + size_t(k)] = uint8_t(crc >> (8 * k));
            for (int i = 0; i < taken; ++i) m.capture();
            bytes e;
            put16(e, m.captures), put32(e, m.sections), put16(e, st);
            m.section(0xFFFF, e);
            return m.file;
        };
    };
    auto ticks = [](uint32_t t) {
        return [=] {
            Maker m;
            m.capture(t);
            return m.end();
        };
    };
    auto kind = [](uint8_t k) {
        return one_capture([=](Maker& m) {
            // The two known kinds get a whole driver of their own. Any other value goes into a
            // Dovik record whose memory is right, leaving the kind as the fault.
            if (k == 1) return dovik(m);
            if (k == 2) return veldrane(m, veldrane_rec(0x1000));
            capture_format::driver_rec d = dovik_rec();
            d.kind = k;
            dovik_memory(m);
            m.driver(d);
        });
    };
    auto two_blocks = [](uint32_t second) {
        return one_capture([=](Maker& m) {
            // Covers 1000h to 103Fh: a second block at 1040h touches it, and one at 103Fh shares
            // one byte.
            m.memory(0x1000, 0, 64);
            m.memory(second, 0, 64);
        });
    };
    auto board = [](uint32_t at) { return one_capture([=](Maker& m) { dovik(m, dovik_rec(0xD800, 0x90, at)); }); };
    auto entry = [](uint16_t e) { return one_capture([=](Maker& m) { veldrane(m, veldrane_rec(e)); }); };
    auto end_counts = [](int captures_off, int sections_off) {
        return [=] {
            Maker m;
            m.capture();
            bytes e;
            // The offsets are added to the true numbers, so 0 and 0 make the sound file that shows
            // the two faulty ones fail by their difference alone.
            put16(e, uint16_t(m.captures + captures_off)), put32(e, uint32_t(m.sections + sections_off)), put16(e, 0);
            m.section(0xFFFF, e);
            return m.file;
        };
    };
    auto short_header = [](size_t cut) {
        return [=] {
            Maker m;
            // Keeps the 18 bytes of a sound header's body and writes the section anew, so that a
            // shortened body has a length and a CRC that fit it.
            bytes h(m.file.begin() + 10, m.file.begin() + 28);
            h.resize(h.size() - cut);
            m.file.clear();
            m.sections = 0;
            m.section(capture_format::kSecHeader, h);
            // chain() cuts the file back to this mark, so it has to be set for the new header
            // before the call.
            m.header_end = m.file.size();
            m.chain(kChain);
            m.capture();
            return m.end();
        };
    };
    auto order = [](uint16_t second) {
        return [=] {
            Maker m;
            m.capture();
            m.section(capture_format::kSecCapture, body(capture_format::capture_rec{second, 0, 2026, 5, 1, 0, 12, 0, 0}));
            // Set by hand because the second capture was written without capture(). The end
            // section then states 2, and the index is the only thing that can be wrong.
            m.captures = 2;
            return m.end();
        };
    };
    // A Dovik port 0 whose input ring (start, size) holds the sample's tail `pos`.
    auto ring = [](uint16_t start, uint16_t size, uint16_t pos) {
        return one_capture([=](Maker& m) {
            m.memory(0x4000, dovik_data(dovik_rec()));
            bytes rec(528, 0);
            // Port 0's input ring in the window record: its start at 16, its size at 18. A ring at
            // FF00h of 100h bytes ends exactly at 64 KB; one at FF01h runs a byte past it.
            rec[16] = uint8_t(start), rec[17] = uint8_t(start >> 8);
            rec[18] = uint8_t(size), rec[19] = uint8_t(size >> 8);
            m.memory(0xD8000, rec);
            m.driver(dovik_rec());
            capture_format::port_sample p{};
            p.in_tail = pos;
            bytes ps;
            put16(ps, 2);
            bytes pb = body(p);
            ps.insert(ps.end(), pb.begin(), pb.end());
            // The second port's sample is filled up with zeros, so that the two entries match the
            // driver's 2 ports.
            ps.resize(2 + 24);
            m.section(capture_format::kSecDovikPorts, ps);
        });
    };
    // A Dovik master queue (at q of the window record: 0 input, 8 output) of (start, size).
    auto master = [](size_t q, uint16_t start, uint16_t size) {
        return one_capture([=](Maker& m) {
            m.memory(0x4000, dovik_data(dovik_rec()));
            bytes rec(528, 0);
            // The caller picks the queue by its offset in the record, and the start and size
            // follow each other there as in a port's ring.
            rec[q] = uint8_t(start), rec[q + 1] = uint8_t(start >> 8);
            rec[q + 2] = uint8_t(size), rec[q + 3] = uint8_t(size >> 8);
            m.memory(0xD8000, rec);
            m.driver(dovik_rec());
            m.list(capture_format::kSecDovikPorts, 2, 12);
        });
    };
    // A /P file's driver data: the last characters (440 to 503) left out, and `to` bytes after them.
    auto private_data = [](uint32_t to) {
        return [=] {
            Maker m(capture_format::kVersion, {}, capture_format::kReaderVersion, capture_format::kFlagPrivate);
            m.capture();
            bytes data = dovik_data(dovik_rec());
            m.memory(0x4000, bytes(data.begin(), data.begin() + 440));
            // The block after the gap begins at 504, and 504 + 250 = 754 is the end of the driver
            // data. With 249 bytes the last one is missing.
            m.memory(0x4000 + 504, bytes(data.begin() + 504, data.begin() + 504 + to));
            m.memory(0xD8000, 0, 528, 0);
            m.driver(dovik_rec());
            m.list(capture_format::kSecDovikPorts, 2, 12);
            return m.end();
        };
    };
    // A Dovik driver with samples of its 2 ports and traffic of `traffic` (in a /P file or not).
    auto traffic = [](uint16_t traffic, uint16_t flags) {
        return [=] {
            Maker m(capture_format::kVersion, {}, capture_format::kReaderVersion, flags);
            m.capture();
            bytes data = dovik_data(dovik_rec());
            // With flags set, the last characters are left out of the driver data as a /P file
            // requires. The traffic section is then the one thing such a file should not hold.
            if (flags) m.memory(0x4000, bytes(data.begin(), data.begin() + 440)), m.memory(0x4000 + 504, bytes(data.begin() + 504, data.end()));
            else m.memory(0x4000, data);
            m.memory(0xD8000, 0, 528, 0);
            m.driver(dovik_rec());
            m.list(capture_format::kSecDovikPorts, 2, 12);
            m.list(capture_format::kSecDovikTraffic, traffic, 225);
            return m.end();
        };
    };
    // Two captures of the Dovik driver, the first at D800h with its board at 101000h, the second as `second`.
    auto two_captures = [](capture_format::driver_rec second) {
        return [=] {
            Maker m;
            // Both captures hold blocks at the same addresses, which is allowed: overlap is a
            // matter of one capture. The driver itself has to stay where the first capture found
            // it.
            for (const capture_format::driver_rec& d : {dovik_rec(0xD800, 0x90, 0x101000), second}) {
                m.capture();
                dovik(m, d);
            }
            return m.end();
        };
    };
    // The os section of a machine (multiuser or plain DOS) whose chain came from `source`.
    auto os = [](uint8_t multiuser, uint8_t source) {
        return [=] {
            Maker m;
            // Copied before the file is cut back, since the chain section is needed again behind
            // the new os section.
            bytes rest(m.file.begin() + long(m.header_end), m.file.end());  // the os and chain sections
            m.file.resize(m.header_end);
            m.sections = 1;
            m.section(capture_format::kSecOs, body(capture_format::os_rec{multiuser, source, 0x1432, 6, 0x60, {0, 0x0070}, 0}));
            const size_t os_section = 10 + sizeof(capture_format::os_rec);
            // Skips the old os section, its 10 bytes of header and its record, and appends the
            // chain section as it was. The line after this counts it, because it did not go
            // through section().
            m.file.insert(m.file.end(), rest.begin() + long(os_section), rest.end());
            ++m.sections;
            m.capture();
            return m.end();
        };
    };
    // A chain of two headers, the second at seg:0000 where the first points to 0070:0000.
    auto link = [](uint16_t seg) {
        return [=] {
            bytes c;
            put16(c, 2), c.push_back(0), c.push_back(0);
            // Writes the first header at 0070:0000, whose pointer to the next is 0070:0000 again.
            // The second lies at the segment under test, so 0071h is 16 bytes away from where it
            // is said to be.
            put16(c, 0), put16(c, 0x0070), put16(c, 0), put16(c, 0x0070);
            c.resize(c.size() + 14);
            put16(c, 0), put16(c, seg), put16(c, 0xFFFF), put16(c, 0xFFFF);
            c.resize(c.size() + 14);
            Maker m;
            m.file.resize(m.header_end);
            m.sections = 1;
            m.section(capture_format::kSecOs, body(capture_format::os_rec{1, 0, 0x1432, 6, 0x60, {0, 0x0070}, 0}));
            m.section(capture_format::kSecChain, c);
            m.capture();
            return m.end();
        };
    };
    auto blocks = [](int n) {
        return one_capture([=](Maker& m) {
            // Blocks of 16 bytes that touch without overlapping. Whatever their number here, each
            // one is sound, and only the limit on how many there are can refuse the file.
            for (int i = 0; i < n; ++i) m.memory(0x1000 + 16 * uint32_t(i), 0, 16);
        });
    };
    // The window is 64 KB long: from E000h it ends at EFFFFh, the last byte below the BIOS, and
    // from E001h it reaches F000Fh.
    auto window = [](uint16_t seg) { return one_capture([=](Maker& m) { dovik(m, dovik_rec(seg)); }); };
    auto time_of_day = [](uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths) {
        return [=] {
            Maker m;
            // The record takes minute, hour, hundredths, second, not the order of the parameters.
            m.section(capture_format::kSecCapture,
                      body(capture_format::capture_rec{0, 0, 2026, 5, 1, minute, hour, hundredths, second}));
            m.captures = 1;
            return m.end();
        };
    };
    auto drivers = [](int dovik_drivers, int veldrane_drivers) {
        return one_capture([=](Maker& m) {
            // A repeated driver brings its memory blocks a second time too. The refusal expected
            // is still that of the second driver.
            for (int i = 0; i < dovik_drivers; ++i) dovik(m);
            for (int i = 0; i < veldrane_drivers; ++i) veldrane(m, veldrane_rec(0x1000));
        });
    };
    // A device chain whose first header lies at seg:0000, and a Veldrane stub at 0200:1000 (linear 3000h to 3002h).
    auto chain_at = [](uint16_t seg) {
        return [=] {
            Maker m;
            // The last two links keep their places, as the driver sections refer to them by index.
            m.chain({{seg, 0, "NUL     "}, kChain[1], kChain[2]});
            m.capture();
            veldrane(m, veldrane_rec(0x1000));
            return m.end();
        };
    };
    auto sysdat = [](uint16_t seg) {
        return [=] {
            Maker m;
            m.chain(kChain, seg);
            m.capture();
            return m.end();
        };
    };
    auto date = [](uint16_t year, uint8_t mo, uint8_t day) {
        return [=] {
            Maker m;
            // The day stands before the month in the record, the other way round than in the
            // parameters.
            m.section(capture_format::kSecCapture, body(capture_format::capture_rec{0, 0, year, day, mo, 0, 12, 0, 0}));
            m.captures = 1;
            return m.end();
        };
    };
    // Most limits stand here as neighbours, the last value that is read and the first that is
    // refused. A DOS day has 1800B0h ticks, so 1800AFh is the last valid one. The Veldrane entry
    // stub takes 3 bytes: at FFFDh it ends with the segment, at FFFEh it would not fit.
    const Edge edges[] = {
        {"traffic of the sampled ports", traffic(2, 0), nullptr},
        {"traffic of a port fewer", traffic(1, 0), "1 ports' traffic for a driver of 2 ports"},
        {"traffic in a /P file", traffic(2, capture_format::kFlagPrivate), "traffic in a file taken with /P"},
        {"the same driver, window and board in both captures", two_captures(dovik_rec(0xD800, 0x90, 0x101000)), nullptr},
        {"a driver that moved in the second capture", two_captures(dovik_rec(0xD000, 0x90, 0x101000)), "the driver's window_seg differs from the first capture's"},
        {"a board that moved in the second capture", two_captures(dovik_rec(0xD800, 0x90, 0x102000)), "the driver's board differs from the first capture's"},
        {"a window to the adapter area's end", window(0xE000), nullptr},
        {"a window into the BIOS", window(0xE100), "the board window E100:0000 (64 KB) lies outside the adapter area"},
        {"a window a paragraph into the BIOS", window(0xE001), "the board window E001:0000 (64 KB) lies outside"},
        {"a window at the adapter area's start", window(0xC000), nullptr},
        {"the multiuser system's chain from SYSDAT", os(1, 0), nullptr},
        {"plain DOS's chain from its NUL device", os(0, 1), nullptr},
        {"plain DOS with no chain", os(0, 2), nullptr},
        {"chain source 3", os(0, 3), "chain source 3 on plain DOS"},
        {"the multiuser system's chain from the NUL device", os(1, 1), "chain source 1 under the multiuser system"},
        {"a header where the one before points", link(0x0070), nullptr},
        {"a header a paragraph off", link(0x0071), "header 1 at 0071:0000, where the header before it points to 0070:0000"},
        {"1024 memory sections in a capture", blocks(1024), nullptr},
        {"1025 of them", blocks(1025), "more than 1024 memory sections in one capture"},
        {"hundredths 99", time_of_day(23, 59, 59, 99), nullptr},
        {"hundredths 100", time_of_day(12, 0, 0, 100), "the hundredths 100 (0 to 99)"},
        {"hour 24", time_of_day(24, 0, 0, 0), "the hour 24 (0 to 23)"},
        {"minute 60", time_of_day(12, 60, 0, 0), "the minute 60 (0 to 59)"},
        {"second 60", time_of_day(12, 0, 60, 0), "the second 60 (0 to 59)"},
        {"one driver of each kind", drivers(1, 1), nullptr},
        {"two Dovik drivers", drivers(2, 0), "a second driver of the same kind"},
        {"two Veldrane drivers", drivers(0, 2), "a second driver of the same kind"},
        {"a device header at 0070:0000", chain_at(0x0070), nullptr},
        {"a device header in video memory", chain_at(0xB800), "device header B800:0000 lies outside"},
        {"a device header under the entry stub", chain_at(0x0300), "lies on the device header at 0300:0000"},
        {"a device header just above it", chain_at(0x0301), nullptr},
        {"SYSDAT at 0060:0000", sysdat(0x0060), nullptr},
        {"SYSDAT in video memory", sysdat(0xA000), "SYSDAT at A000:0000 lies outside"},
        {"month 12", date(2026, 12, 1), nullptr},
        {"month 13", date(2026, 13, 1), "the month 13 (1 to 12)"},
        {"month 0", date(2026, 0, 1), "the month 0 (1 to 12)"},
        {"day 0", date(2026, 1, 0), "that month has 31 days"},
        {"January 31", date(2026, 1, 31), nullptr},
        {"January 32", date(2026, 1, 32), "DOS date 2026-1-32: that month has 31 days"},
        {"April 31", date(2026, 4, 31), "DOS date 2026-4-31: that month has 30 days"},
        {"February 28", date(2026, 2, 28), nullptr},
        {"February 29 of 2026", date(2026, 2, 29), "that month has 28 days"},
        {"February 29 of 2024", date(2024, 2, 29), nullptr},
        {"February 29 of 2000", date(2000, 2, 29), nullptr},
        {"February 30 of 2024", date(2024, 2, 30), "that month has 29 days"},
        {"year 1979", date(1979, 12, 31), "the year 1979"},
        {"year 2100", date(2100, 1, 1), "the year 2100"},
        {"a /P file's driver data", private_data(250), nullptr},
        {"a /P file's driver data a byte short", private_data(249), "but the last characters, with /P"},
        {"a position at the ring's last byte", ring(0x1000, 64, 63), nullptr},
        {"a position at the ring's size", ring(0x1000, 64, 64), "past its ring of 64 bytes"},
        {"a ring of 0 bytes", ring(0x1000, 0, 7), nullptr},
        {"a ring to the window's end", ring(0xFF00, 0x100, 0), nullptr},
        {"a ring a byte past it", ring(0xFF01, 0x100, 0), "runs past its 64 KB"},
        {"the master input queue to the window's end", master(0, 0xFF00, 0x100), nullptr},
        {"the master input queue a byte past it", master(0, 0xFF01, 0x100),
         "the master input queue: a ring of 256 bytes at FF01h of the window runs past its 64 KB"},
        {"the master output queue a byte past it", master(8, 0xFF01, 0x100),
         "the master output queue: a ring of 256 bytes at FF01h of the window runs past its 64 KB"},
        {"header of 18 bytes", short_header(0), nullptr},
        {"header of 17 bytes", short_header(1), "too short for its fields"},
        {"captures 0, 1", order(1), nullptr},
        {"captures 0, 0", order(0), "capture 0 where capture 1 comes next"},
        {"captures 0, 2", order(2), "capture 2 where capture 1 comes next"},
        {"low memory at 500h", mem(0x500, 0, 16), nullptr},
        {"low memory at 4FFh", mem(0x4FF, 0, 16), "below 500h"},
        {"low memory to 6FFFFh", mem(0x6FFF0, 0, 16), nullptr},
        {"low memory to 70000h", mem(0x6FFF1, 0, 16), "program's memory"},
        {"low memory to 9FFFFh", mem(0x9FFF0, 0, 16), "memory at 9FFF0h-9FFFFh lies in the program's memory (70000h-9FFFFh)"},
        {"low memory to A0000h", mem(0x9FFF1, 0, 16), "memory at 9FFF1h-A0000h overlaps video memory"},
        {"adapter area at C0000h", mem(0xC0000, 0, 16), nullptr},
        {"adapter area at BFFFFh", mem(0xBFFFF, 0, 16), "video memory"},
        {"adapter area to EFFFFh", mem(0xEFFF0, 0, 16), nullptr},
        {"adapter area to F0000h", mem(0xEFFF1, 0, 16), "the BIOS"},
        {"board at 1 MB", mem(0x100000, 1, 16), nullptr},
        {"board at FFFFFh", mem(0xFFFFF, 1, 1), "below 1 MB"},
        {"board at FF000h", mem(0xFF000, 1, 16), "below 1 MB"},
        {"board to its page's end", mem(0x200FF0, 1, 16), nullptr},
        {"board past its page", mem(0x200FF1, 1, 16), "crosses a 4 KB page"},
        {"block of 4096", mem(0x1000, 0, 4096), nullptr},
        {"block of 4097", mem(0x1000, 0, 4097), "1 to 4096"},
        {"block of 1", mem(0x1000, 0, 1), nullptr},
        {"block of 0", mem(0x1000, 0, 0), "1 to 4096"},
        {"blocks that touch", two_blocks(0x1040), nullptr},
        {"blocks one byte over", two_blocks(0x103F), "overlaps the block at 01000h"},
        {"100 captures", captures(100), nullptr},
        {"101 captures", captures(101), "more than 100 captures"},
        {"512 headers", chain(512, 0), nullptr},
        {"512 headers and more", chain(512, 0, 1), nullptr},
        {"511 headers and more", chain(511, 0, 1), "the walk's end 1 after 511 headers"},
        {"a loop", chain(3, 0, 2), nullptr},
        {"an end 3", chain(3, 0, 3), "the walk's end 3"},
        {"513 headers", chain(513, 0), "more than 512"},
        {"a chain a byte short", chain(3, 1), "too short for its fields"},
        {"a chain two bytes short", chain(3, 2), "too short for its fields"},
        {"32 Dovik ports", lists(capture_format::kSecDovikLines, 32, 32, 0), nullptr},
        {"33 Dovik ports, 32 listed", lists(capture_format::kSecDovikPorts, 33, 32, 0), nullptr},
        {"33 Dovik ports, 33 listed", lists(capture_format::kSecDovikLines, 33, 33, 0), "33 line states for a driver of 33 ports (32 entries)"},
        {"2 Dovik ports, 1 sampled", lists(capture_format::kSecDovikPorts, 2, 1, 0), "1 port samples for a driver of 2 ports"},
        {"Dovik ports a byte short", lists(capture_format::kSecDovikLines, 2, 2, 1), "too short"},
        {"64 Veldrane ports", lists(capture_format::kSecVeldraneMsr, 64, 64, 0), nullptr},
        {"255 Veldrane ports, 64 listed", lists(capture_format::kSecVeldraneDiag, 255, 64, 0), nullptr},
        {"65 Veldrane ports, 65 listed", lists(capture_format::kSecVeldraneMsr, 65, 65, 0), "65 modem states for a driver of 65 ports (64 entries)"},
        {"line result 4 (not asked)", line(4), nullptr},
        {"line result 5", line(5), "line-state result 5"},
        {"line bits of a reply", line(0, 0x15), nullptr},
        {"line bit 02h", line(0, 0x02), "line-state bits 02h (01h, 04h, 10h)"},
        {"line bits without a reply", line(3, 0x01), "line-state bits 01h without a reply"},
        {"version 0", version(0, 0), "no such version"},
        {"reader version 0", version(2, 0), "reader version 0"},
        {"reader version above the file's", version(2, 3), "reader version 3 (1 to the file's version, 2)"},
        {"flags of /L and /P", header(3, 1, 1), nullptr},
        {"flags bit 2", header(4, 1, 1), "flags 0004h: bits 2 to 15"},
        {"count 0", header(0, 0, 1), "a count of 0 captures"},
        {"count 100", header(0, 100, 1), nullptr},
        {"count 101", header(0, 101, 1), "a count of 101 captures"},
        {"interval 0", header(0, 1, 0), "an interval of 0 s"},
        {"interval 3600", header(0, 1, 3600), nullptr},
        {"interval 3601", header(0, 1, 3601), "an interval of 3601 s"},
        {"stopped by Esc", status(3, 2, 1), nullptr},
        {"stopped by Esc with all taken", status(2, 2, 1), "2 of the 2 captures asked for, with status 1"},
        {"all taken but one", status(3, 2, 0), "2 of the 3 captures asked for, with status 0"},
        {"status 2", status(2, 1, 2), "status 2 (0 all taken, 1 stopped by Esc)"},
        {"version 1", version(1, 1), "an older mpsnap"},
        {"version 3, reader 2", version(3, 2), nullptr},
        {"reader version 3", version(3, 3), "needs a reader of version 3"},
        {"ticks of 23:59:59", ticks(0x1800AF), nullptr},
        {"ticks past a day", ticks(0x1800B0), "past a day's"},
        {"driver kind 0", kind(0), "driver kind 0"},
        {"driver kind 1", kind(1), nullptr},
        {"driver kind 2", kind(2), nullptr},
        {"driver kind 3", kind(3), "driver kind 3"},
        {"board 4 KB aligned", board(0x101000), nullptr},
        {"board a byte off", board(0x101001), "the driver section's board 101001h, where the driver data"},
        {"board below 1 MB", board(0xFF000), "4 KB aligned"},
        {"entry at FFFCh", entry(0xFFFC), nullptr},
        {"entry at FFFDh", entry(0xFFFD), nullptr},
        {"entry at FFFEh", entry(0xFFFE), "outside the driver's code"},
        {"entry right after the header", entry(0x40 + 86), nullptr},
        {"entry in the header's last byte", entry(0x40 + 85), "outside the driver's code"},
        {"end counts right", end_counts(0, 0), nullptr},
        {"end counts a capture more", end_counts(1, 0), "captures"},
        {"end counts a section less", end_counts(0, -1), "sections before it"},
    };
    for (const Edge& e : edges) {
        std::string why = refusal(e.make());
        if (!e.says) {
            // Compared with the empty string rather than tested for emptiness, so that a failure
            // prints the refusal.
            EXPECT_EQ(why, "") << e.name;
        } else {
            EXPECT_NE(why.find(e.says), std::string::npos) << e.name << ": " << why;
            EXPECT_TRUE(names_its_place(why)) << e.name << ": " << why;
        }
    }
}

// A file that begins as a capture but is cut is called a cut capture, not
// JSON, once its signature is there (before, it is too short to tell); one
// over 64 MB is refused by its size.
TEST(CaptureFuzz, ACutCaptureIsCalledOne)
{
    const bytes& full = real_capture();
    // 17 bytes are one short of the whole signature: 10 of section header and 8 of signature make
    // 18. The file of 18 bytes has 8 of its 18 body bytes left. That of 40 cuts the os section,
    // which begins at 28 and has its length field at 30.
    const struct {
        size_t n;
        const char* says;
    } kCuts[] = {{2, "too short for a capture file: 2 bytes"},
                 {12, "too short for a capture file: 12 bytes"},
                 {17, "too short for a capture file: 17 bytes"},
                 {18, "section 0 (header), byte offset 2: a cut capture: its body of 18 bytes runs past the end of the file (8 bytes left)"},
                 {40, "section 1 (os), byte offset 30: a cut capture"}};
    for (const auto& k : kCuts) {
        std::string path = test::write_temp(bytes(full.begin(), full.begin() + long(k.n)), "CUT.DAT");
        // Given by -s, which takes scenarios in JSON as well as captures, so the choice between
        // the two is part of what is tested.
        auto r = test::simpc({"-s", path, "dovikx"});
        EXPECT_EQ(r.code, 123) << k.n << ": " << r.err;
        EXPECT_NE(r.err.find(k.says), std::string::npos) << k.n << ": " << r.err;
        EXPECT_EQ(r.err.find("JSON"), std::string::npos) << k.n << ": " << r.err;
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
    // Most flips are refused, so many are tried until eight readable files have been replayed. The
    // seed is fixed, and the same eight come each time.
    for (int i = 0; i < 4000 && replayed < 8; ++i) {
        bytes d = full;
        d[rng() % d.size()] ^= uint8_t(1u << (rng() % 8));
        if (!refusal(d).empty()) continue;
        std::string path = test::write_temp(d, "FLIP.DAT");
        for (const char* program : {"dovikx", "VELDRAX"}) {
            try {
                simpc::Simulation sim(json{{"capture", path},
                                           {"keys", json::array({{{"key", "Space"}, {"at_ms", 50}}})},
                                           {"stop_at_ms", 300}});
                sim.run(test::exe(program));
                // run() must have come back because the machine stopped, at the time asked for or
                // otherwise.
                EXPECT_NE(sim.machine().stop_kind(), simpc::Machine::Stop::running);
            } catch (const simpc::CaptureError&) {
                // refused by the replay: as good
            }
        }
        ++replayed;
    }
    // Without this the test would pass if no flip had left a readable file.
    EXPECT_GT(replayed, 0);
}

// --save DIR: the files the program made or changed, under DIR/<drive>/,
// and nothing else; a capture saved so replays.
TEST(CaptureFuzz, SaveWritesTheFilesTheProgramMade)
{
    namespace fs = std::filesystem;
    std::string dir = test::temp_dir() + "saved";
    // OLD.TXT is in the scenario from the start. It is there to show that --save passes over files
    // the program left alone.
    std::string sc = test::write_text(
        "{\"os\": {}, \"dovik\": {\"nports\": 2}, \"drives\": {\"C\": {\"files\": {\"OLD.TXT\": \"kept\"}}}}",
        "site.json");
    // The output is sent to a file in a directory of its own, so that --save has a subdirectory to
    // make as well.
    auto r = test::simpc({"-q", "-s", sc, "mpsnap", "--tail", "/N:2", "--stdout", "C:\\LOG\\SNAP.TXT", "--save", dir});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir + "/C/MPSNAP.DAT"));
    EXPECT_TRUE(fs::is_regular_file(dir + "/C/LOG/SNAP.TXT"));
    EXPECT_FALSE(fs::exists(dir + "/C/OLD.TXT")) << "a file the program did not touch";
    auto info = test::simpc({"--capture-info", dir + "/C/MPSNAP.DAT"});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("capture 2:"), std::string::npos) << info.out;
    auto replay = test::simpc({"-s", dir + "/C/MPSNAP.DAT", "dovikx", "--until", "6000", "--screen"});
    // 124 is the code of a run that was ended by the time limit, here --until, which is the normal
    // end for a monitor that waits for keys.
    EXPECT_EQ(replay.code, 124) << replay.err;
    EXPECT_NE(replay.out.find("Driver Overview"), std::string::npos) << replay.out;
}

// A later version's file: an unknown section and a longer header are read.
TEST(CaptureFuzz, ALaterVersionIsReadAsFarAsItIsKnown)
{
    // Version 3 with the reader version left at its default, so the file claims that this reader
    // can still read it. The four added bytes lengthen the header's body to 22.
    Maker m(3, {1, 2, 3, 4});
    // The unknown section stands among the known ones and not at the end, so the reader has to
    // step over it by its length to find the capture.
    m.section(0x77, {9, 9, 9});
    m.capture();
    m.memory(0x1000, 0, 32);
    bytes f = m.end();
    EXPECT_EQ(refusal(f), "");
    simpc::Capture c = simpc::parse_capture(f, "F.DAT");
    EXPECT_EQ(c.version, 3);
    ASSERT_EQ(c.steps.size(), 1u);
    // The memory block after the skipped section still belongs to the capture.
    EXPECT_EQ(c.steps[0].blocks.size(), 1u);
    EXPECT_NE(simpc::capture_info(c).find("newer than this reader's 2"), std::string::npos);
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
    EXPECT_NE(info.out.find("format version 2"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Dovik driver at 0400:0000"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Veldrane driver at 0200:0040"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("CRC holds"), std::string::npos) << info.out;

    bytes flipped = full;
    simpc::Capture c = simpc::parse_capture(full, "F.DAT");
    const auto& mem = c.sections.at(5);
    // Bit 6 of the third body byte. The message has to name the CRC field, 6 bytes into the
    // section header, and not the damaged byte, whose place a checksum cannot tell.
    flipped[mem.offset + 12] ^= 0x40;
    std::string bad = test::write_temp(flipped, "BAD.DAT");
    auto binfo = test::simpc({"--capture-info", bad});
    EXPECT_EQ(binfo.code, 123) << binfo.err;
    EXPECT_NE(binfo.out.find("DOES NOT HOLD"), std::string::npos) << binfo.out;
    EXPECT_NE(binfo.err.find(bad), std::string::npos) << binfo.err;
    EXPECT_NE(binfo.err.find("byte offset " + std::to_string(mem.offset + 6)), std::string::npos) << binfo.err;

    // A header whose CRC does not hold ends --capture-info's listing there:
    // nothing after it can be read (the sections after a later damaged one
    // are still listed).
    bytes bad_header = full;
    // The version field, 8 bytes into the body and thus byte 18 of the file. The signature before
    // it stays whole, so the file is known as a capture and then fails its checksum.
    bad_header[sizeof(capture_format::capture_section_header) + offsetof(capture_format::header_rec, version)] ^= 0x01;
    std::string bh = test::write_temp(bad_header, "BADHEAD.DAT");
    auto hinfo = test::simpc({"--capture-info", bh});
    EXPECT_EQ(hinfo.code, 123) << hinfo.err;
    EXPECT_NE(hinfo.out.find("     0  at        0  header            18 bytes  CRC DOES NOT HOLD\n"), std::string::npos)
        << hinfo.out;
    EXPECT_EQ(hinfo.out.find("     1  at"), std::string::npos) << hinfo.out;
    EXPECT_NE(hinfo.err.find("section 0 (header), byte offset 6: its CRC-32 does not hold"), std::string::npos) << hinfo.err;

    auto run = test::simpc({"-s", bad, "dovikx"});
    EXPECT_EQ(run.code, 123) << run.err;
    EXPECT_NE(run.err.find("section 5"), std::string::npos) << run.err;
    // The capture's path is relative to the scenario file, so this relies on both being written to
    // the same directory.
    std::string sc = test::write_text("{\"capture\": \"BAD.DAT\", \"stop_at_ms\": 100}", "bad.json");
    auto key = test::simpc({"-s", sc, "dovikx"});
    EXPECT_EQ(key.code, 123) << key.err;
    // Half of the file: whatever section the cut falls in, the message must give a byte offset.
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
    // A capture brings its own machine, so a scenario may not describe the system beside it.
    std::string both = test::write_text("{\"capture\": \"GOOD.DAT\", \"os\": {}}", "both.json");
    auto b = test::simpc({"-s", both, "dovikx"});
    EXPECT_EQ(b.code, 123) << b.err;
    EXPECT_NE(b.err.find("not with \"os\""), std::string::npos) << b.err;
}

// What is not a capture, or was one before a text conversion: said so,
// at the header or at the first CR LF, by every command; -s reads a file
// that is not JSON as a capture, its first bytes damaged or not.
TEST(CaptureRead, AFileThatIsNotACaptureIsCalledWhatItIs)
{
    const bytes& full = real_capture();
    ASSERT_FALSE(full.empty());
    bytes crlf;
    for (uint8_t b : full) {
        // What a transfer in text mode does: each LF gets a CR in front. The file grows by a byte
        // at each, and the sections behind the first one no longer lie where their lengths say.
        if (b == '\n') crlf.push_back('\r');
        crlf.push_back(b);
    }
    bytes damaged = full;
    // Spoils the whole beginning, the type of the first section and the signature with it. Nothing
    // is left to know the file by, and it must still be taken for a capture that is damaged, not
    // for bad JSON.
    for (size_t i = 0; i < 18; ++i) damaged[i] ^= 0x5A;
    const std::string text = "Dear support,\nthe port hangs again.\n";
    const bytes zip = {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0, 0x1C, 0x7D, 0x4B, 0x58, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        bytes file;
        const char* says;
    } kFiles[] = {
        {"a letter", bytes(text.begin(), text.end()), "the header, byte offset 0: not an MPSNAP capture file"},
        {"a zip", zip, "the header, byte offset 0: not an MPSNAP capture file"},
        {"the header damaged", damaged, "the header, byte offset 0: not an MPSNAP capture file"},
        {"empty", {}, "the header, byte offset 0: not an MPSNAP capture file: it is empty"},
        {"sent as text", crlf, "converted as text on the way (CR LF where the file has LF): ask the site to send it as a binary file"},
    };
    for (const auto& f : kFiles) {
        std::string path = test::write_temp(f.file, "SENT.DAT");
        // The three ways in which a file reaches the reader, which must give the same answer.
        for (std::vector<std::string> cmd : {std::vector<std::string>{"--capture-info", path},
                                             {"--diagnose", path}, {"-s", path, "dovikx"}}) {
            if (f.file.empty() && cmd[0] == "-s") continue;  // an empty file is no scenario either (scenario_test)
            auto r = test::simpc(cmd);
            EXPECT_EQ(r.code, 123) << f.name << " " << cmd[0] << ": " << r.err;
            EXPECT_NE(r.err.find(f.says), std::string::npos) << f.name << " " << cmd[0] << ": " << r.err;
            EXPECT_TRUE(names_its_place(r.err, "SENT.DAT")) << f.name << " " << cmd[0] << ": " << r.err;
            EXPECT_EQ(r.err.find("JSON"), std::string::npos) << f.name << " " << cmd[0] << ": " << r.err;
            if (std::string(f.says).find("not an MPSNAP") != std::string::npos)  // nothing of it read
                EXPECT_EQ(r.out.find("CRC holds"), std::string::npos) << f.name << " " << cmd[0] << ": " << r.out;
        }
    }
    // The first CR LF is where a conversion shows: its offset and section.
    size_t lf = size_t(std::find(full.begin(), full.end(), '\n') - full.begin());
    std::string why = refusal(crlf);
    EXPECT_NE(why.find("byte offset " + std::to_string(lf) + ": converted as text"), std::string::npos) << why;
}

// --capture-info lists each section as far as it was read: a cut body is
// "cut", never "CRC holds"; after a checksum fault the rest is listed as not
// read; a file of no capture is refused by every command.
TEST(CaptureRead, TheSummarySaysWhatItCouldNotRead)
{
    const bytes& full = real_capture();
    simpc::Capture good = simpc::parse_capture(full, "F.DAT");
    const auto& mem = good.sections.at(5);
    // Cuts in the middle of the body, so that the section's header can still be read and listed
    // while its CRC cannot be checked.
    bytes cut(full.begin(), full.begin() + long(mem.offset + 10 + mem.length / 2));
    auto info = test::simpc({"--capture-info", test::write_temp(cut, "CUT.DAT")});
    EXPECT_EQ(info.code, 123) << info.err;
    EXPECT_NE(info.out.find("not readable"), std::string::npos) << info.out;
    // The search starts before the final line end, so the text behind the line end it finds is the
    // last full line.
    std::string last = info.out.substr(info.out.rfind("\n", info.out.size() - 2) + 1);
    EXPECT_NE(last.find(simpc::capture::section_name(mem.type)), std::string::npos) << last;
    EXPECT_NE(last.find("cut: its body is not in the file"), std::string::npos) << last;

    bytes flipped = full;
    flipped[mem.offset + 12] ^= 1;
    auto binfo = test::simpc({"--capture-info", test::write_temp(flipped, "FLIP.DAT")});
    EXPECT_EQ(binfo.code, 123);
    size_t at = binfo.out.find("CRC DOES NOT HOLD");
    ASSERT_NE(at, std::string::npos) << binfo.out;
    // Looked for from the damaged section's line on, as the sections before the fault were read
    // and must not be listed in this way.
    EXPECT_NE(binfo.out.find("CRC holds, not read (after the fault)", at), std::string::npos) << binfo.out;

    Maker none;
    bytes e;
    // An end section that tells the truth about a file with no capture, so its counts cannot be
    // the reason for the refusal.
    put16(e, 0), put32(e, none.sections), put16(e, 0);
    none.section(0xFFFF, e);
    std::string path = test::write_temp(none.file, "NONE.DAT");
    for (std::vector<std::string> cmd : {std::vector<std::string>{"--capture-info", path}, {"--diagnose", path},
                                         {"-s", path, "VELDRAX"}}) {
        auto r = test::simpc(cmd);
        EXPECT_EQ(r.code, 123) << cmd[0] << ": " << r.err;
        // The end section is number 3, after header, os and chain. Its body is 8 bytes long, so
        // the file's size less 8 is the offset of its first field, the number of captures.
        EXPECT_NE(r.err.find("section 3 (end), byte offset " + std::to_string(none.file.size() - 8) + ": no capture in the file"),
                  std::string::npos)
            << cmd[0] << ": " << r.err;
    }
}

// A file of millions of empty sections of an unknown type: read in memory
// of its own size, summarised in a few lines.
TEST(CaptureRead, UnknownSectionsAreCountedNotListed)
{
    Maker m;
    m.capture();
    const size_t unknown = 200000;
    for (size_t i = 0; i < unknown; ++i) m.section(0x0777, {});
    bytes f = m.end();
    // Read for the use of --capture-info, where a fault is kept in the result, so it has to be
    // looked at.
    simpc::Capture c = simpc::parse_capture(f, "F.DAT", simpc::CaptureUse::info);
    EXPECT_EQ(c.fault, "");
    EXPECT_EQ(c.unknown_sections, unknown);
    EXPECT_EQ(c.unknown_bytes, 10 * unknown);
    // The five known sections are header, os, chain, capture and end. The end has index 200004, as
    // they are numbered from 0.
    EXPECT_EQ(c.section_count, unknown + 5);
    // Of the unknown sections a fixed number is kept and the others are only counted, which bounds
    // the memory however many of them a file holds.
    EXPECT_EQ(c.sections.size(), 5 + simpc::capture::kUnknownListed);
    std::string info = simpc::capture_info(c);
    // A bound on the lines of the summary, far below the 200000 sections in the file.
    EXPECT_LT(std::count(info.begin(), info.end(), '\n'), 40) << info;
    EXPECT_NE(info.find("and " + std::to_string(unknown - simpc::capture::kUnknownListed) + " more sections of unknown types (" +
                        std::to_string(10 * unknown) + " bytes"),
              std::string::npos)
        << info;
    // The end still counts every section.
    EXPECT_NE(info.find("  " + std::to_string(unknown + 4) + "  at"), std::string::npos) << info;
}

// A /P file whose Veldrane counters hold a port's last characters (as an
// earlier mpsnap kept them) is not called free of traffic.
TEST(CaptureRead, APrivateFileThatHoldsLastCharactersSaysSo)
{
    for (uint8_t r_char : {uint8_t(0), uint8_t('H')}) {
        Maker m(capture_format::kVersion, {}, capture_format::kReaderVersion, capture_format::kFlagPrivate);
        m.capture();
        bytes counters(1028, 0);
        // The high byte of the settings' offset 0700h, which a table of one's own must bring
        // along, and then the last byte of port 1's entry: 4 + 16 * 1 + 15 = 35.
        counters[1] = 0x07, counters[4 + 16 * 1 + 15] = r_char;
        veldrane_memory(m, veldrane_rec(0x1000), &counters);
        m.driver(veldrane_rec(0x1000));
        m.list(capture_format::kSecVeldraneDiag, 2, 6);
        simpc::Capture c = simpc::parse_capture(m.end(), "F.DAT");
        // Counts the ports' last characters that are not 0. With 'H' in one port that is 1, and
        // the file is read all the same.
        EXPECT_EQ(c.private_traffic, r_char ? 1u : 0u);
        std::string info = simpc::capture_info(c);
        EXPECT_NE(info.find(r_char ? "traffic: taken with /P, yet 1 last characters of the ports are not 0"
                                   : "traffic: none (taken with /P)"),
                  std::string::npos)
            << info;
    }
}

}  // namespace

namespace {

// Hostile values with their checksums recomputed: every field of every
// section of a real capture set to values at and around its limits (0, 1,
// the largest, the value one off, the high bit). Each file is refused by the
// reader (exit 123 by the command), or replays without a stop of the
// simulated PC (no exit 122) and without an error other than a refusal (no
// exit 125), within 3 times the unaltered file's host processor time.
// Each monitor's replays in kHostileParts tests, each reading every file and
// replaying its share of those picked (they run at once on several cores).
constexpr int kHostileParts = 2;
// The parameters are the monitor to run and the part of the picked files that this test replays.
class HostileFields : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(HostileFields, AreRefusedOrReplayInBoundedTime)
{
    const auto [program, part] = GetParam();
    const bytes& full = real_capture();
    ASSERT_FALSE(full.empty());
    simpc::Capture good = simpc::parse_capture(full, "F.DAT");
    // Runs one file in a monitor and returns the processor seconds. The clock starts after the
    // file has been written and before the capture is parsed, so a value that makes the reading
    // slow counts too.
    auto replay = [](const bytes& d, const char* program, bool* stopped) {
        std::string path = test::write_temp(d, "HOSTILE.DAT");
        // The thread's processor time: what the replay costs the host,
        // whatever else the machine runs meanwhile.
        auto cpu = [] {
            timespec t;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
        };
        double t0 = cpu();
        simpc::Simulation sim(json{{"capture", path},
                                   {"keys", json::array({{{"key", "Space"}, {"at_ms", 50}}, {{"key", "L"}, {"at_ms", 300}}})},
                                   {"stop_at_ms", 900}});
        sim.run(test::exe(program), std::string(program) == "VELDRAX" ? "/l" : "");
        *stopped = sim.machine().stop_kind() == simpc::Machine::Stop::stopped;
        // Reported without ending the test, so that the remaining files are still tried and the
        // summary counts the stops.
        if (*stopped) ADD_FAILURE() << program << ": " << sim.machine().stop_reason();
        return cpu() - t0;
    };
    double base = 0;
    for (int i = 0; i < 3; ++i) {
        bool stopped = false;
        // The slowest of three runs of the sound file is the measure, which keeps an unusually
        // quick one from making the limit too strict.
        base = std::max(base, replay(full, program, &stopped));
    }
    // All parts use the same seed and read the same files, so they pick the same ones and can
    // share them out without talking to each other.
    std::mt19937 rng(2121);
    size_t files = 0, refused = 0, read = 0, picked = 0, replayed = 0, stops = 0;
    double worst = 0;
    for (size_t si = 0; si < good.sections.size(); ++si) {
        const auto& s = good.sections[si];
        // In a memory section only the address, the space and the byte after it are fields; the
        // rest is captured data. Of the other sections the first 40 bytes are taken, which bounds
        // the number of files.
        size_t fields = std::min<size_t>(s.length, s.type == capture_format::kSecMemory ? 6 : 40);
        // Goes through the body in words, whatever the width of the fields, so a field of 4 bytes
        // is changed in halves.
        for (size_t off = 0; off + 1 < fields + 1 && off < s.length; off += 2) {
            const size_t at = s.offset + 10 + off;
            // At the last byte of a body of odd length, the high byte comes from what follows the
            // section. It serves only to derive values and is not written back, as the check
            // before writing the second byte shows.
            uint16_t was = uint16_t(full[at] | (at + 1 < full.size() ? full[at + 1] : 0) << 8);
            // The sums wrap to 16 bits: a value of 0 less one gives FFFFh, which is then tried
            // twice.
            for (uint16_t v : {uint16_t(0), uint16_t(1), uint16_t(0xFFFF), uint16_t(was + 1), uint16_t(was - 1),
                               uint16_t(was ^ 0x8000), uint16_t(0x0100), uint16_t(0xFFFD)}) {
                if (v == was) continue;
                bytes d = full;
                d[at] = uint8_t(v);
                if (off + 1 < s.length) d[at + 1] = uint8_t(v >> 8);
                // With the checksum right again the reader has to judge the value itself, which is
                // what this test is after.
                uint32_t crc = uint32_t(crc32(0, d.data() + s.offset + 10, uInt(s.length)));
                for (int k = 0; k < 4; ++k) d[s.offset + 6 + size_t(k)] = uint8_t(crc >> (8 * k));
                ++files;
                std::string why = refusal(d);
                if (!why.empty()) {
                    ++refused;
                    ASSERT_TRUE(names_its_place(why)) << why;
                    continue;
                }
                ++read;
                // Drawn only for files that were read, in each part alike, so the random sequence
                // stays the same in all of them.
                if (rng() % 32) continue;  // one in 32 of those read replayed: the suite's time
                // The counter rises in each part, for the picks it leaves to another as well: part
                // 0 takes picks 0, 2, 4 and part 1 takes 1, 3, 5.
                if (picked++ % kHostileParts != size_t(part)) continue;  // another part's
                bool stopped = false;
                try {
                    double t = replay(d, program, &stopped);
                    worst = std::max(worst, t / base);
                    // The 0.3 s on top keep small variations from failing the test when the sound
                    // file itself takes very little time.
                    EXPECT_LE(t, 3 * base + 0.3) << simpc::capture::section_name(s.type) << " +" << off << " = " << v;
                } catch (const simpc::CaptureError& e) {
                    // refusal() has just read the same bytes for a replay, so a refusal here means
                    // that the two do not agree.
                    ADD_FAILURE() << "read, then refused by the replay: " << e.what();
                }
                stops += stopped;
                ++replayed;
            }
        }
    }
    std::printf("hostile fields: %zu files, %zu refused (exit 123), %zu read, %zu picked, %zu of them replayed by %s, "
                "%zu stops, the slowest %.2f times the unaltered file's host time (%.3f s)\n",
                files, refused, read, picked, replayed, program, stops, worst, base);
    EXPECT_EQ(stops, 0u);
    // These two guard against a run that proves nothing, for instance because the reader refused
    // or accepted every file.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(replayed, 0u);
}

// Two monitors by two parts make four tests, which a test runner can start side by side.
INSTANTIATE_TEST_SUITE_P(Monitors, HostileFields,
                         ::testing::Combine(::testing::Values("dovikx", "VELDRAX"), ::testing::Range(0, kHostileParts)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, int>>& p) {
                             // Gives names such as dovikx_part0. GoogleTest allows only letters,
                             // digits and underscores in them.
                             return std::string(std::get<0>(p.param)) + "_part" + std::to_string(std::get<1>(p.param));
                         });

}  // namespace
