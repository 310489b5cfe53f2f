// fwload end to end: the real fwload.exe in the simulated PC with simulated
// Murlo boards.  One board load runs some 18 million busy-wait passes, so
// runs are shared between the assertions about them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "harness.h"
#include "simpc/devices/murlo.h"

namespace {

using simpc::MurloBoards;
using Access = MurloBoards::Access;
using PageMap = std::array<uint8_t, 256>;

// Board offsets below kWindowEnd are the 1024-byte page window. The registers at 0x400 (page
// select) and 0x420 (hold and release) lie above it, so one comparison with kWindowEnd separates
// page data from register traffic.
constexpr uint16_t kHold = 0x10;
constexpr uint16_t kWindowEnd = 0x400;

// --- what the screen should get ------------------------------------------

const std::string kStart = "\r\nMurlo Research ORVEX Firmware Program Version 7.0\r\n";
// The blanks before the two bell characters are part of the expected text, because the tests
// compare the whole teletype output exactly. The two \a are what the tests later count as bells()
// == 2.
const std::string kNoFile = "\r\nCould Not Find File:  C:\\MURLO.BIN  \a\a\r\n";
const std::string kNoBoard = "\r\nMurlo Board(s) Not Located    \a\a\r\n";

std::string loading(int unit) { return "\r\nLoading Unit #" + std::to_string(unit); }
std::string failed(int unit) { return "\r\nUnit #" + std::to_string(unit) + " Failed to Initialize\a\a\r\n"; }

// Two decimal digits with a leading zero, so 5 gives "05". Holds for 0 to 99 only; at 100 the
// first character would be ':' instead of a digit.
std::string two(int v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); }

// Takes the unit number, which is the slot plus one. Any port count other than 8 is worded as 16,
// so it must be called with 8 or 16 only.
std::string report(int unit, int ports, int major, int minor, char suffix)
{
    // COM numbers run down as units go up: unit 1 gives '8' and unit 8 gives '1'. The result is a
    // single digit, so units outside 1 to 8 do not fit.
    char com = char('0' + 9 - unit);
    return "\r\nUnit #" + std::to_string(unit) + " has " + (ports == 8 ? " 8" : "16") + " Ports Available as COM" +
           com + "a - COM" + com + (ports == 8 ? 'h' : 'p') + "\r\n     Firmware Version " + two(major) + "." +
           two(minor) + suffix + "\r\n";
}

// --- machines --------------------------------------------------------------

struct Board {
    // Counted from 0, while the screen counts units from 1. It has no default of its own, so
    // Board{0} means slot 0 with 8 ports and version 7.05a.
    int slot;
    int ports = 8;
    int major = 7, minor = 5;
    char suffix = 'a';
    // Extra scenario keys for this board, merged over the ordinary ones in murlo().
    nlohmann::json faults = nlohmann::json::object();
};

// Turns the board list into a scenario. An empty list still yields a "murlo" section with an empty
// "boards" array, which is how the test without boards gets its machine.
nlohmann::json murlo(const std::vector<Board>& boards)
{
    nlohmann::json list = nlohmann::json::array();
    for (const Board& b : boards) {
        nlohmann::json j = {{"slot", b.slot},
                            {"ports", b.ports},
                            {"version", {{"major", b.major}, {"minor", b.minor}, {"suffix", std::string(1, b.suffix)}}}};
        // Merged last so that a fault replaces an ordinary key: {"ports", 12} overrides the 8 that
        // Board put there.
        j.update(b.faults);
        list.push_back(j);
    }
    return {{"murlo", {{"boards", list}}}};
}

PageMap map_of(std::initializer_list<std::pair<int, uint8_t>> entries)
{
    // Value-initialised, so each page not named in the entries gets 0, the map value for a page
    // that is left alone.
    PageMap m{};
    for (auto [page, v] : entries) m[size_t(page)] = v;
    return m;
}

// A small image: two pages loaded, one cleared.  Keeps the runs short.
std::vector<uint8_t> small_image() { return simpc::murlo_image(map_of({{0, 1}, {1, 2}, {2, 1}})); }

// Keeps the finished simulation alive for the assertions. The accessors hand out references into
// it, so they must not outlive this object; the unique_ptr makes it movable but not copyable.
struct Loaded {
    std::unique_ptr<simpc::Simulation> sim;
    simpc::Machine& m() { return sim->machine(); }
    MurloBoards& boards() { return *sim->device<MurloBoards>(); }
    const std::string& tty() { return sim->bios().teletype(); }
    // Picks trace entries that start with the prefix and keeps their order. "INT 21h" gives the
    // whole DOS history, while a longer prefix such as "INT 21h AX=3F00 read handle 5, 1024"
    // narrows it to the page data reads.
    std::vector<std::string> dos_calls(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const auto& e : m().trace_log())
            if (e.text.rfind(prefix, 0) == 0) out.push_back(e.text);
        return out;
    }
};

// Runs fwload in a machine with these boards; the image (if any) is C:\MURLO.BIN.
Loaded run_fwload(const nlohmann::json& scenario, const std::vector<uint8_t>* image)
{
    Loaded r;
    r.sim = std::make_unique<simpc::Simulation>(scenario);
    // The file has to be in place before run(), since the program opens it while running. With a
    // null image nothing is added, and the scenario alone decides whether the file exists.
    if (image) r.sim->dos().put_file("C:\\MURLO.BIN", *image);
    r.sim->run(test::exe("fwload"));
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns Loaded. The tests therefore go on even when the program did not
    // exit.
    EXPECT_TRUE(r.m().exited()) << r.m().stop_reason();
    return r;
}

Loaded run_fwload(const std::vector<Board>& boards, const std::vector<uint8_t>& image)
{
    return run_fwload(murlo(boards), &image);
}

// Register accesses and window reads in order, as "W 0420 10" / "R 0101 01".
std::vector<std::string> register_log(const std::vector<Access>& log)
{
    std::vector<std::string> out;
    for (const Access& a : log) {
        // Page data would add 1024 lines for each page and is checked elsewhere. Reads from the
        // window stay in, as they are the polls and status bytes.
        if (a.offset < kWindowEnd && a.write) continue;
        out.push_back(std::string(a.write ? "W " : "R ") + simpc::hex16(a.offset) + " " + simpc::hex8(a.value));
    }
    return out;
}

// Keeps the iteration order of ports(). The callers compare the result with ascending ranges, so
// that order matters to them.
std::vector<uint16_t> initialised_ports(MurloBoards& b)
{
    std::vector<uint16_t> out;
    for (const auto& [port, p] : b.ports())
        if (p.initialised) out.push_back(port);
    return out;
}

// Consecutive numbers starting at first: range(16, 8) is 16 to 23. A count of 0 gives an empty
// vector.
std::vector<uint16_t> range(uint16_t first, uint16_t n)
{
    std::vector<uint16_t> v(n);
    for (uint16_t i = 0; i < n; ++i) v[i] = uint16_t(first + i);
    return v;
}

// ===========================================================================
// One board, an image with loaded, cleared and skipped pages.  The map entry
// 2 at page 1 and 7 at page 4 clear their pages without taking a block.

const PageMap kMap = map_of({{0, 1}, {1, 2}, {3, 1}, {4, 7}, {5, 1}, {255, 1}});

class FwloadOneBoard : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests below share one finished run and must only read
    // from it. A test that changed the machine would affect the ones after it.
    static void SetUpTestSuite()
    {
        image_ = new std::vector<uint8_t>(simpc::murlo_image(kMap));
        run_ = new Loaded(run_fwload({Board{0, 8, 7, 5, 'a'}}, *image_));
    }
    static void TearDownTestSuite()
    {
        delete run_;
        delete image_;
    }
    // Page data follows a 1024-byte header, so block(2) starts at byte 3072. The pointer refers to
    // image_ and is valid only between suite set-up and tear-down.
    static const uint8_t* block(int n) { return image_->data() + 1024 + 1024 * n; }
    static Loaded* run_;
    static std::vector<uint8_t>* image_;
};
Loaded* FwloadOneBoard::run_;
std::vector<uint8_t>* FwloadOneBoard::image_;

TEST_F(FwloadOneBoard, ScreenShowsStartLoadingAndReport)
{
    // The text is spelled out instead of being built with loading() and report(), so an error in
    // those helpers cannot hide here.
    EXPECT_EQ(run_->tty(), "\r\nMurlo Research ORVEX Firmware Program Version 7.0\r\n"
                           "\r\nLoading Unit #1"
                           "\r\nUnit #1 has  8 Ports Available as COM8a - COM8h\r\n"
                           "     Firmware Version 07.05a\r\n");
    EXPECT_EQ(run_->sim->bios().bells(), 0);
    std::string screen = run_->sim->screen_text();
    // "Loading Unit #1" is 15 characters, and 65 blanks fill the row to 80 columns. This shows
    // that nothing else was left on that row.
    EXPECT_NE(screen.find("\nLoading Unit #1" + std::string(65, ' ') + "\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\nUnit #1 has  8 Ports Available as COM8a - COM8h"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n     Firmware Version 07.05a "), std::string::npos) << screen;
}

TEST_F(FwloadOneBoard, EndsWithZeroAndNothingOnStandardOutput)
{
    EXPECT_EQ(run_->m().exit_code(), 0);
    EXPECT_EQ(run_->sim->dos().stdout_bytes(), "");
    // The prefix stops after 40, the DOS function for writing to a handle, so it matches whatever
    // AL holds. Together with the empty standard output it shows that the messages went through
    // the BIOS.
    EXPECT_TRUE(run_->dos_calls("INT 21h AX=40").empty());
}

TEST_F(FwloadOneBoard, RegistersWrittenInOrder)
{
    // Page 2 has no select because its map entry is 0, while the cleared pages 1 and 4 are
    // selected like loaded ones. The hold register is read, written back without 10h and read
    // again before page 1 is selected for the status bytes. The last value, 61h, is the suffix
    // 'a'.
    std::vector<std::string> want = {
        "W 0420 10",                                                         // hold
        "W 0400 00", "W 0400 01", "W 0400 03", "W 0400 04", "W 0400 05", "W 0400 FF",  // pages
        "R 0420 10", "W 0420 00", "R 0420 00",                               // let run
        "W 0400 01",                                                         // status page
        "R 0101 01", "R 0019 08", "R 004A 07", "R 004B 05", "R 004C 61",     // status bytes
    };
    EXPECT_EQ(register_log(run_->boards().accesses()), want);
}

TEST_F(FwloadOneBoard, EachPageIsWrittenOneByteAtATimeAscending)
{
    // Window writes come in runs of 1024 after each page select, offsets 0 to 1023.
    const auto& log = run_->boards().accesses();
    std::vector<int> pages;
    uint16_t next = 0;
    for (const Access& a : log) {
        if (!a.write || a.offset >= kWindowEnd) continue;
        if (a.offset == 0) pages.push_back(a.page);
        ASSERT_EQ(a.offset, next) << "page " << int(a.page);
        // Wraps from 1023 to 0, so a skipped, repeated or misplaced byte fails at the ASSERT
        // above. The final check for 0 shows that the last page was completed too.
        next = uint16_t((next + 1) % 1024);
    }
    EXPECT_EQ(pages, (std::vector<int>{0, 1, 3, 4, 5, 255}));
    EXPECT_EQ(next, 0);
}

TEST_F(FwloadOneBoard, BoardMemoryHoldsTheImage)
{
    const MurloBoards::Board* b = run_->boards().board(0);
    ASSERT_NE(b, nullptr);
    // An empty string means the board found no difference between its memory and the image; a
    // mismatch leaves a message here.
    EXPECT_EQ(b->check, "");
    EXPECT_EQ(b->state, MurloBoards::State::running);
    const std::vector<uint8_t> zero(1024, 0);
    const std::vector<uint8_t> fill(1024, MurloBoards::kFill);
    // Copies a page out as a vector, so that a whole page can be compared in one EXPECT_EQ.
    auto page = [&](int p) { return std::vector<uint8_t>(b->page_ptr(p), b->page_ptr(p) + 1024); };
    // Loaded pages take the blocks in order; cleared pages take none.
    EXPECT_EQ(page(0), std::vector<uint8_t>(block(0), block(0) + 1024));
    // The block number counts loaded pages, not page numbers. Page 3 is the second page with entry
    // 1 and so takes block 1; page 255 is the fourth and takes block 3.
    EXPECT_EQ(page(3), std::vector<uint8_t>(block(1), block(1) + 1024));
    EXPECT_EQ(page(5), std::vector<uint8_t>(block(2), block(2) + 1024));
    EXPECT_EQ(page(255), std::vector<uint8_t>(block(3), block(3) + 1024));
    EXPECT_EQ(page(4), zero);
    // Page 1 was cleared, then the firmware put its status bytes there.
    std::vector<uint8_t> status = zero;
    status[0x19] = 8;
    status[0x4A] = 7;
    status[0x4B] = 5;
    status[0x4C] = 'a';
    status[0x101] = 1;
    EXPECT_EQ(page(1), status);
    for (int p : {2, 6, 100, 254}) {
        EXPECT_EQ(page(p), fill) << "page " << p;
        // The flag is checked besides the contents, since a page overwritten with the fill value
        // would look untouched.
        EXPECT_FALSE(b->written[size_t(p)]) << "page " << p;
    }
}

TEST_F(FwloadOneBoard, SerialBiosCallsInOrder)
{
    std::vector<std::string> got;
    // Each call becomes "function AL DX" in hex, so order and arguments are compared together.
    for (const auto& c : run_->boards().serial_calls())
        got.push_back(simpc::hex8(c.function) + " " + simpc::hex8(c.al) + " " + simpc::hex16(c.dx));
    // Two calls with DX 0010h come before any port is set up. Then each port gets function 13h
    // followed by function 00h with E3h in AL. Unit 1 owns the numbers from 16 up, so its 8 ports
    // are 16 to 23.
    std::vector<std::string> want = {"11 00 0010", "12 00 0010"};
    for (int port = 16; port < 24; ++port) {
        want.push_back("13 00 " + simpc::hex16(port));
        want.push_back("00 E3 " + simpc::hex16(port));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(initialised_ports(run_->boards()), range(16, 8));
    for (const auto& [port, p] : run_->boards().ports()) {
        EXPECT_EQ(p.params, 0xE3) << port;
        EXPECT_EQ(p.attached, 1) << port;
    }
}

TEST_F(FwloadOneBoard, ImageFileReadThroughDos)
{
    // Handle 5 is the first free one after the five standard DOS handles. The map is read from
    // byte 2 and the page data from byte 1024.
    std::vector<std::string> want = {
        "INT 21h AX=3D00 open \"C:\\MURLO.BIN         \" -> handle 5",
        "INT 21h AX=4200 seek handle 5 to 2",
        "INT 21h AX=3F00 read handle 5, 256 bytes at 2 -> 256",
        "INT 21h AX=4200 seek handle 5 to 1024",
    };
    // The map has four entries of 1, so there are four reads, at 1024, 2048, 3072 and 4096. The
    // cleared pages cause no read.
    for (int b = 0; b < 4; ++b)
        want.push_back("INT 21h AX=3F00 read handle 5, 1024 bytes at " + std::to_string(1024 * (b + 1)) + " -> 1024");
    want.push_back("INT 21h AX=4C00 exit, code 0");  // the file stays open on this path
    EXPECT_EQ(run_->dos_calls("INT 21h"), want);
}

// The busy-waits, seen as basic blocks run between two accesses to the
// board area (one pass of a countdown is one block).
uint64_t blocks_before(const std::vector<Access>& log, size_t i) { return log[i].blocks - log[i - 1].blocks; }

TEST_F(FwloadOneBoard, PausesBetweenBoardAccesses)
{
    const auto& log = run_->boards().accesses();
    size_t hold = 0, run = 0, bytes = 0, polls = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        const Access& a = log[i];
        // Index of the write that puts the board on hold; the long pause after it is measured up
        // to the next access.
        if (a.write && a.offset == 0x420 && a.value == kHold) hold = i;
        // Matches a read of 0x420 directly after a write to it. In this run that is the read-back
        // after the release, because the hold write is followed by a page select and the first
        // read of 0x420 by page data.
        if (!a.write && a.offset == 0x420 && i >= 2 && log[i - 1].write && log[i - 1].offset == 0x420) run = i;
        if (a.write && a.offset < kWindowEnd) {
            ++bytes;
            EXPECT_GE(blocks_before(log, i), 16u) << "window byte " << a.offset << " of page " << int(a.page);
            // Offset 0 has no upper limit because the access before it is the page select and not
            // another window byte.
            if (a.offset) EXPECT_LE(blocks_before(log, i), 16u + 8) << "window byte " << a.offset;
        }
        if (!a.write && a.offset == 0x101) {
            ++polls;
            // One full 16-bit countdown comes before the ready flag is polled; the small allowance
            // covers the code around the loop.
            EXPECT_GE(blocks_before(log, i), 65536u);
            EXPECT_LE(blocks_before(log, i), 65536u + 16);
        }
    }
    // Six pages are written, cleared ones included: 6 * 1024 = 6144 bytes.
    EXPECT_EQ(bytes, 6 * 1024u);
    EXPECT_EQ(polls, 1u);
    // Both indexes start at 0, so this also stops the test when no read-back was found, before the
    // pauses are measured from wrong places.
    ASSERT_GT(run, hold);
    EXPECT_GE(blocks_before(log, hold + 1), 16u * 65536);
    EXPECT_LE(blocks_before(log, hold + 1), 16u * 65536 + 4096);  // and the seek, the first page buffer clear
    // The release is followed by 256 * 65536 = 16,777,216 passes, by far the largest share of a
    // load. The hold pause adds 1,048,576, and the byte pauses of six pages add 98,304.
    EXPECT_GE(blocks_before(log, run + 1), 256u * 65536);
    EXPECT_LE(blocks_before(log, run + 1), 256u * 65536 + 16);
}

// ===========================================================================
// Presence masks: boards from bit 0 up to the first clear bit.

struct MaskCase {
    const char* name;
    std::vector<Board> boards;
    std::vector<int> loaded;  // slots
    // Counted from 1, unlike the slots in loaded: slots 0 and 2 present give unit 3 here.
    int unloaded_unit;        // first present unit left unloaded, 0: none
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages.
// It must stay in the same namespace as MaskCase.
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class FwloadMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(FwloadMask, LoadsBoardsUpToTheFirstGap)
{
    const MaskCase& c = GetParam();
    auto img = small_image();
    Loaded r = run_fwload(c.boards, img);
    // A present board left unloaded is an error a start-up batch can test.
    EXPECT_EQ(r.m().exit_code(), c.unloaded_unit ? 4 : 0);

    std::string want = kStart;
    std::vector<uint16_t> ports;
    for (int slot : c.loaded) {
        // The result is dereferenced without a check, so each slot in loaded must also be listed
        // in boards.
        const Board& b = *std::find_if(c.boards.begin(), c.boards.end(), [&](const Board& x) { return x.slot == slot; });
        want += loading(slot + 1) + report(slot + 1, b.ports, b.major, b.minor, b.suffix);
        // Each unit owns 16 port numbers starting at 16 * (slot + 1), so slot 1 begins at 32. An
        // 8-port board uses only the lower half of its block.
        auto p = range(uint16_t(16 * (slot + 1)), uint16_t(b.ports));
        ports.insert(ports.end(), p.begin(), p.end());
    }
    // The message names only the first unit beyond the gap: with slots 0, 1, 6 and 7 it is unit 7,
    // and unit 8 is not mentioned.
    if (c.unloaded_unit) want += "\r\nUnit #" + std::to_string(c.unloaded_unit) + " Not Loaded\a\a\r\n";
    EXPECT_EQ(r.tty(), want);
    EXPECT_EQ(r.sim->bios().bells(), c.unloaded_unit ? 2 : 0);
    EXPECT_EQ(initialised_ports(r.boards()), ports);
    for (const Board& b : c.boards) {
        bool taken = std::count(c.loaded.begin(), c.loaded.end(), b.slot) > 0;
        const MurloBoards::Board* sb = r.boards().board(b.slot);
        EXPECT_EQ(sb->holds, taken ? 1 : 0) << "slot " << b.slot;
        EXPECT_EQ(sb->state, taken ? MurloBoards::State::running : MurloBoards::State::idle) << "slot " << b.slot;
    }
    // The page map is read once; the page data is sought once per board taken.
    EXPECT_EQ(r.dos_calls("INT 21h AX=3F00 read handle 5, 256 bytes").size(), 1u);
    EXPECT_EQ(r.dos_calls("INT 21h AX=4200 seek handle 5 to 1024").size(), c.loaded.size());
    // Boards above a gap are not even addressed.
    for (const Access& a : r.boards().accesses())
        if (a.board >= 0)
            EXPECT_TRUE(std::count(c.loaded.begin(), c.loaded.end(), a.board)) << "board " << int(a.board);
}

std::vector<Board> all_eight()
{
    std::vector<Board> v;
    // Each slot gets its own version and suffix, and odd slots get 16 ports, so a report that
    // mixed up two units would not match. Slot 3 becomes 16 ports with version 3.13d.
    for (int s = 0; s < 8; ++s) v.push_back(Board{s, s % 2 ? 16 : 8, s, 10 + s, char('a' + s)});
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Masks, FwloadMask,
    ::testing::Values(
        MaskCase{"mask07", {{0, 8, 7, 5, 'a'}, {1, 16, 12, 0, 'b'}, {2, 8, 0, 99, 'z'}}, {0, 1, 2}, 0},
        MaskCase{"mask05", {{0, 8, 7, 5, 'a'}, {2, 8, 7, 5, 'a'}}, {0}, 3},
        MaskCase{"mask02_bit0_clear", {{1, 8, 7, 5, 'a'}}, {}, 2},
        MaskCase{"maskC3_gap_of_four", {{0}, {1}, {6}, {7}}, {0, 1}, 7},
        MaskCase{"mask80_only_unit_8", {{7}}, {}, 8},
        MaskCase{"maskFF_units_1_to_8", all_eight(), {0, 1, 2, 3, 4, 5, 6, 7}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fwload, UnitEightPortsAreNamedFromCom1)
{
    // Unit 8 is only reached with all eight bits set; the names of the
    // eight units step down from COM8 to COM1.
    auto img = simpc::murlo_image(PageMap{});
    // An all-zero page map writes no pages, which leaves out the data transfer for all eight
    // boards while the reports still appear.
    Loaded r = run_fwload(all_eight(), img);
    EXPECT_NE(r.tty().find("\r\nUnit #8 has 16 Ports Available as COM1a - COM1p\r\n"
                           "     Firmware Version 07.17h\r\n"),
              std::string::npos)
        << r.tty();
    EXPECT_NE(r.tty().find("Unit #2 has 16 Ports Available as COM7a - COM7p"), std::string::npos);
    auto ports = initialised_ports(r.boards());
    ASSERT_FALSE(ports.empty());
    // The last port of unit 8 is 16 * 8 + 15 = 143. back() is the highest number because the ports
    // are listed in ascending order.
    EXPECT_EQ(ports.back(), 16 * 8 + 15);
}

// ===========================================================================
// Images.

TEST(Fwload, AllZeroPageMapWritesNoPageButStillRunsTheBoard)
{
    auto img = simpc::murlo_image(PageMap{});
    Loaded r = run_fwload({Board{0}}, img);
    EXPECT_EQ(r.m().exit_code(), 0);
    EXPECT_EQ(register_log(r.boards().accesses()),
              (std::vector<std::string>{"W 0420 10", "R 0420 10", "W 0420 00", "R 0420 00", "W 0400 01", "R 0101 01",
                                        "R 0019 08", "R 004A 07", "R 004B 05", "R 004C 61"}));
    const auto* b = r.boards().board(0);
    // The status bytes in page 1 come from the board's firmware and do not count as written, so
    // the total is 0 although they can be read.
    EXPECT_EQ(std::count(b->written.begin(), b->written.end(), true), 0);
    EXPECT_EQ(r.tty(), kStart + loading(1) + report(1, 8, 7, 5, 'a'));
    EXPECT_TRUE(r.dos_calls("INT 21h AX=3F00 read handle 5, 1024").empty());
}

struct ShortCase {
    const char* name;
    PageMap map;
    // Must not exceed the size of the full image, since the test copies that many bytes from its
    // start.
    size_t keep;  // bytes of the file kept
    // page -> (block it should hold, bytes of it that arrived); -1 = zero page
    std::vector<std::tuple<int, int, size_t>> pages;
    std::vector<int> untouched;
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class FwloadShortImage : public ::testing::TestWithParam<ShortCase> {};

TEST_P(FwloadShortImage, MissingPartsAreWrittenAsZeros)
{
    const ShortCase& c = GetParam();
    auto full = simpc::murlo_image(c.map);
    std::vector<uint8_t> img(full.begin(), full.begin() + long(c.keep));
    Loaded r = run_fwload({Board{0}}, img);
    EXPECT_EQ(r.m().exit_code(), 0);
    const auto* b = r.boards().board(0);
    for (auto [page, blk, arrived] : c.pages) {
        std::vector<uint8_t> want(1024, 0);
        // Takes the expected bytes from the uncut image. Block 1 with 300 bytes is file bytes 2048
        // to 2347, and the remaining 724 bytes of the page stay zero.
        if (blk >= 0) std::copy_n(full.begin() + 1024 + 1024 * blk, arrived, want.begin());
        EXPECT_EQ(std::vector<uint8_t>(b->page_ptr(page), b->page_ptr(page) + 1024), want) << "page " << page;
    }
    for (int p : c.untouched) EXPECT_FALSE(b->written[size_t(p)]) << "page " << p;
}

INSTANTIATE_TEST_SUITE_P(
    Images, FwloadShortImage,
    ::testing::Values(
        // The file ends inside block 1: the rest of page 2 and all of page 3 are zero.
        ShortCase{"ends_in_page_data", map_of({{0, 1}, {2, 1}, {3, 1}}), 1024 + 1024 + 300,
                  {{0, 0, 1024}, {2, 1, 300}, {3, -1, 0}}, {1, 4}},
        // The file ends inside the page map: entries from page 40 on are 0,
        // the pages before get no data.
        ShortCase{"ends_in_page_map", map_of({{0, 1}, {39, 2}, {40, 1}, {200, 1}}), 2 + 40,
                  {{0, -1, 0}, {39, -1, 0}}, {40, 200}}),
    [](const auto& info) { return std::string(info.param.name); });

// ===========================================================================
// Boards that fail, and the two early errors.

TEST(Fwload, ReadyOnTheLastOfTheReadsCountsAsReady)
{
    auto img = small_image();
    // Read 240 is the last one the program makes before giving up, as the boards that never become
    // ready show. This case pins the limit from the passing side.
    Loaded r = run_fwload({Board{0, 16, 7, 5, 'a', {{"ready_on_read", 240}}}}, img);
    EXPECT_EQ(r.m().exit_code(), 0);
    EXPECT_EQ(r.tty(), kStart + loading(1) + report(1, 16, 7, 5, 'a'));
    EXPECT_EQ(r.boards().board(0)->ready_reads, 240u);
    EXPECT_EQ(initialised_ports(r.boards()), range(16, 16));
}

TEST(Fwload, BoardStillBootingIsReadyOnlyWhenItsFlagReadsOne)
{
    // Firmware still starting leaves other values than 1 in the ready byte
    // (a count, FFh, a high bit): none of them is ready.
    auto img = small_image();
    // Six values for reads 1 to 6, then the flag reads 1 on the seventh. The two entries have to
    // be changed together.
    nlohmann::json f = {{"ready_on_read", 7}, {"booting_values", {0x02, 0xFF, 0x81, 0x10, 0x03, 0x41}}};
    Loaded r = run_fwload({Board{0, 8, 7, 5, 'a', f}}, img);
    EXPECT_EQ(r.m().exit_code(), 0);
    EXPECT_EQ(r.boards().board(0)->ready_reads, 7u);
    EXPECT_EQ(r.tty(), kStart + loading(1) + report(1, 8, 7, 5, 'a'));
    EXPECT_EQ(initialised_ports(r.boards()), range(16, 8));
}

TEST(Fwload, BoardThatNeverLeavesBootingFails)
{
    auto img = small_image();
    nlohmann::json f = {{"never_ready", true}, {"booting_values", {0x02, 0xFF}}};
    Loaded r = run_fwload({Board{0, 8, 7, 5, 'a', f}}, img);
    EXPECT_EQ(r.m().exit_code(), 3);
    EXPECT_EQ(r.boards().board(0)->ready_reads, 240u);
    EXPECT_EQ(r.tty(), kStart + loading(1) + failed(1));
}

struct FailCase {
    const char* name;
    nlohmann::json faults;
    // 0 when the board never becomes ready; 1 when the port count is refused, as the version bytes
    // are then not read.
    int status_reads;  // of page 1 after the ready flag polls
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FwloadBoardFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(FwloadBoardFails, ReportsTheUnitAndStops)
{
    // Unit 1 runs, unit 2 fails, unit 3 is present but never touched.
    const FailCase& c = GetParam();
    auto img = small_image();
    Loaded r = run_fwload({Board{0}, Board{1, 8, 7, 5, 'a', c.faults}, Board{2}}, img);
    EXPECT_EQ(r.m().exit_code(), 3);
    EXPECT_EQ(r.tty(), kStart + loading(1) + report(1, 8, 7, 5, 'a') + loading(2) + failed(2));
    EXPECT_EQ(r.sim->bios().bells(), 2);
    // Its ports are not initialised; those of the unit before it are.
    EXPECT_EQ(initialised_ports(r.boards()), range(16, 8));
    // Unit 2's ports begin at 32, so a lower DX in each call shows that no serial call was made
    // for the failed unit or a later one.
    for (const auto& call : r.boards().serial_calls()) EXPECT_LT(call.dx, 32) << simpc::hex8(call.function);
    EXPECT_EQ(r.boards().board(2)->holds, 0);
    // The file is closed before the end.
    auto dos = r.dos_calls("INT 21h");
    // Guards the index below. The last DOS call is the exit, so the close must be the one before
    // it.
    ASSERT_GE(dos.size(), 2u);
    EXPECT_EQ(dos[dos.size() - 2], "INT 21h AX=3E00 close handle 5");
    // What was read of unit 2's status page after the ready flag.
    int ready_reads = 0, other = 0;
    for (const Access& a : r.boards().accesses()) {
        // Board indexes count from 0, so 1 is unit 2. Window writes and register accesses are left
        // out of the count.
        if (a.board != 1 || a.write || a.offset >= kWindowEnd) continue;
        (a.offset == 0x101 ? ready_reads : other)++;
    }
    EXPECT_EQ(ready_reads, c.faults.contains("never_ready") ? 240 : 1);
    EXPECT_EQ(other, c.status_reads);
}

INSTANTIATE_TEST_SUITE_P(Faults, FwloadBoardFails,
                         ::testing::Values(FailCase{"never_ready", {{"never_ready", true}}, 0},
                                           FailCase{"twelve_ports", {{"ports", 12}}, 1},
                                           FailCase{"no_ports", {{"ports", 0}}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fwload, BoardWhoseMemoryDoesNotMatchItsFirmwareNeverStarts)
{
    // The board compares its memory with another image than the one loaded.
    auto loaded = small_image();
    // This image loads page 3 where the other loads page 2. Page 2 is the first difference, hence
    // the page named in the check message.
    auto other = simpc::murlo_image(map_of({{0, 1}, {1, 2}, {3, 1}}));
    nlohmann::json sc = murlo({Board{0}});
    sc["murlo"]["image"] = "C:\\OTHER.BIN";
    // Built by hand instead of through run_fwload, because a second file has to be stored before
    // the program runs.
    auto sim = std::make_unique<simpc::Simulation>(sc);
    sim->dos().put_file("C:\\MURLO.BIN", loaded);
    sim->dos().put_file("C:\\OTHER.BIN", other);
    sim->run(test::exe("fwload"));
    EXPECT_EQ(sim->machine().exit_code(), 3);
    // The program cannot tell a rejected image from a board that stays silent; both end in the
    // same message and exit code 3.
    EXPECT_EQ(sim->bios().teletype(), kStart + loading(1) + failed(1));
    const auto* b = sim->device<MurloBoards>()->board(0);
    EXPECT_EQ(b->state, MurloBoards::State::rejected);
    EXPECT_EQ(b->check, "page 2 was written, the image leaves it alone");
}

TEST(Fwload, MissingImageFileTouchesNoBoard)
{
    Loaded r = run_fwload(murlo({Board{0}}), nullptr);
    EXPECT_EQ(r.m().exit_code(), 1);
    EXPECT_EQ(r.tty(), kStart + kNoFile);
    EXPECT_EQ(r.sim->bios().bells(), 2);
    EXPECT_TRUE(r.boards().serial_calls().empty());
    // The image is opened before the program looks for boards, so a missing file ends the run with
    // no serial call and no board access.
    EXPECT_TRUE(r.boards().accesses().empty());
    EXPECT_EQ(r.dos_calls("INT 21h"), (std::vector<std::string>{
                                          "INT 21h AX=3D00 open \"C:\\MURLO.BIN         \" -> not found",
                                          "INT 21h AX=4C01 exit, code 1",
                                      }));
}

TEST(Fwload, NoBoardPresent)
{
    auto img = small_image();
    Loaded r = run_fwload(murlo({}), &img);
    EXPECT_EQ(r.m().exit_code(), 2);
    EXPECT_EQ(r.tty(), kStart + kNoBoard);
    EXPECT_EQ(r.sim->bios().bells(), 2);
    EXPECT_EQ(r.boards().serial_calls().size(), 2u);
    EXPECT_TRUE(r.boards().accesses().empty());
    auto dos = r.dos_calls("INT 21h");
    ASSERT_GE(dos.size(), 2u);
    EXPECT_EQ(dos[dos.size() - 2], "INT 21h AX=3E00 close handle 5");
}

TEST(Fwload, DefaultScenarioLoadsItsBoards)
{
    // No image is passed here, so the scenario itself has to supply C:\MURLO.BIN.
    Loaded r = run_fwload(simpc::load_scenario(simpc::default_scenario_path("fwload")), nullptr);
    EXPECT_EQ(r.m().exit_code(), 0);
    // The expected ports and versions repeat what the default scenario describes, so a change to
    // its boards needs the same change here.
    EXPECT_EQ(r.tty(), kStart + loading(1) + report(1, 8, 7, 5, 'a') + loading(2) + report(2, 16, 7, 12, 'c'));
}

}  // namespace
