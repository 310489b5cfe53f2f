// The simulated PC's own guards: the BIOS clips its screen calls to the
// screen, the write audit sees what a service writes into a board for the
// program, and a program that runs away is stopped with where it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include "harness.h"
#include "simpc/devices/dovik.h"

namespace {

using test::mz;

// A file of the test's own: ctest runs the cases in processes side by side.
std::string write_temp(const std::vector<uint8_t>& bytes, const std::string& name)
{
    return test::write_temp(bytes, (std::to_string(getpid()) + "_" + name).c_str());
}

constexpr uint32_t kBoard = 0xC0000;  // right above video memory: a BIOS write past the screen lands here

nlohmann::json board_at_c000() { return {{"dovik", {{"board_address", "0xC0000"}}}}; }

std::vector<uint8_t> with_exit(std::vector<uint8_t> code)
{
    code.insert(code.end(), {0xB8, 0x00, 0x4C, 0xCD, 0x21});  // mov ax,4C00h; int 21h
    return code;
}

struct Clip {
    const char* name;
    std::vector<uint8_t> code;
};

void PrintTo(const Clip& c, std::ostream* os) { *os << c.name; }

class BiosClip : public ::testing::TestWithParam<Clip> {};

// Each call, unclipped, wrote into the board right above video memory.
TEST_P(BiosClip, NeverWritesPastTheScreen)
{
    simpc::Simulation sim(board_at_c000());
    sim.machine().set_write_audits(true);
    sim.run(write_temp(mz(with_exit(GetParam().code)), "clip.exe"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    auto* d = sim.device<simpc::DovikDriver>();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->writes().empty()) << d->writes().size() << " writes into the board, the first at "
                                     << std::hex << d->writes().front().address;
    // The board window as the driver wrote it: master input queue at 0F80h,
    // the ring area after the message still zero.
    EXPECT_EQ(sim.machine().read16(kBoard), 0x0F80);
    std::vector<uint8_t> rings = sim.machine().read(kBoard + 0x1000, 0x2000);
    EXPECT_EQ(std::count(rings.begin(), rings.end(), 0), 0x2000);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BiosClip,
    ::testing::Values(
        // INT 10h AH=06h with DX=FFFFh: the window's corner far off the screen.
        Clip{"scroll_up_dx_ffff", {0xB8, 0x00, 0x06, 0xB7, 0x07, 0x31, 0xC9, 0xBA, 0xFF, 0xFF, 0xCD, 0x10}},
        Clip{"scroll_down_dx_ffff", {0xB8, 0x00, 0x07, 0xB7, 0x07, 0x31, 0xC9, 0xBA, 0xFF, 0xFF, 0xCD, 0x10}},
        // Teletype with the cursor row in the BIOS data area set to 255.
        Clip{"teletype_row_255",
             {0x31, 0xC0, 0x8E, 0xC0,                    // xor ax,ax; mov es,ax
              0x26, 0xC6, 0x06, 0x51, 0x04, 0xFF,        // mov byte es:[451h],FFh (row)
              0x26, 0xC6, 0x06, 0x50, 0x04, 0x4F,        // mov byte es:[450h],4Fh (column 79)
              0xB8, 0x58, 0x0E, 0xCD, 0x10}},            // mov ax,0E58h; int 10h
        // Write character x 256 at a cursor set to row 255 through the BIOS.
        Clip{"write_char_row_255",
             {0xB4, 0x02, 0xB7, 0x00, 0xBA, 0x00, 0xFF, 0xCD, 0x10,         // cursor to row 255
              0xB8, 0x41, 0x09, 0xB3, 0x1E, 0xB9, 0x00, 0x01, 0xCD, 0x10}}), // 256 x 'A'
    [](const ::testing::TestParamInfo<Clip>& i) { return std::string(i.param.name); });

TEST(BiosClip, ScrollOfAnOversizedWindowClearsTheWholeScreen)
{
    // Text everywhere first (AH=09h, 2000 x 'Z'), then the scroll with DX=FFFFh.
    std::vector<uint8_t> code = {0xB8, 0x5A, 0x09, 0xB3, 0x1E, 0xB9, 0xD0, 0x07, 0xCD, 0x10,
                                 0xB8, 0x00, 0x06, 0xB7, 0x17, 0x31, 0xC9, 0xBA, 0xFF, 0xFF, 0xCD, 0x10};
    simpc::Simulation sim(nlohmann::json::object());
    sim.run(write_temp(mz(with_exit(code)), "clear.exe"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    for (int r : {0, 12, 24})
        for (int c : {0, 40, 79}) {
            EXPECT_EQ(sim.bios().char_at(c, r), ' ') << r << "," << c;
            EXPECT_EQ(sim.bios().attr_at(c, r), 0x17) << r << "," << c;
        }
}

TEST(BiosClip, TeletypeFromAnOffScreenCursorWritesAtTheEdge)
{
    std::vector<uint8_t> code = {0x31, 0xC0, 0x8E, 0xC0, 0x26, 0xC6, 0x06, 0x51, 0x04, 0xFF,
                                 0x26, 0xC6, 0x06, 0x50, 0x04, 0x10, 0xB8, 0x58, 0x0E, 0xCD, 0x10};
    simpc::Simulation sim(nlohmann::json::object());
    sim.run(write_temp(mz(with_exit(code)), "edge.exe"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    EXPECT_EQ(sim.bios().char_at(16, 24), 'X');
    EXPECT_EQ(sim.bios().cursor_row(), 24);
    EXPECT_EQ(sim.bios().cursor_col(), 17);
}

// DOS reads a file straight into the board: the audit records it as the
// program's own stores would be.
TEST(WriteAudit, RecordsWhatDosWritesIntoTheBoard)
{
    std::vector<uint8_t> code = {
        0xBA, 0x1E, 0x01,  // mov dx,011Eh   (the name below; DS is the PSP, the code at 0100h in it)
        0xB8, 0x00, 0x3D,  // mov ax,3D00h   open
        0xCD, 0x21,
        0x89, 0xC3,        // mov bx,ax
        0xB8, 0x00, 0xC0,  // mov ax,C000h
        0x8E, 0xD8,        // mov ds,ax
        0xBA, 0x00, 0x20,  // mov dx,2000h
        0xB9, 0x05, 0x00,  // mov cx,5
        0xB4, 0x3F,        // mov ah,3Fh     read
        0xCD, 0x21,
        0xB8, 0x00, 0x4C, 0xCD, 0x21,
        'A', '.', 'B', 'I', 'N', 0};
    ASSERT_EQ(code.size(), 30u + 6u);
    nlohmann::json sc = board_at_c000();
    sc["drives"] = {{"C", {{"files", {{"A.BIN", {{"hex", "11 22 33 44 55"}}}}}}}};
    simpc::Simulation sim(sc);
    sim.machine().set_write_audits(true);
    sim.run(write_temp(mz(code), "dosread.exe"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    EXPECT_EQ(sim.machine().read32(kBoard + 0x2000), 0x44332211u);
    const auto& w = sim.device<simpc::DovikDriver>()->writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].address, kBoard + 0x2000);
    EXPECT_EQ(w[0].size, 4);
    EXPECT_EQ(w[0].value, 0x44332211u);
    EXPECT_EQ(w[1].address, kBoard + 0x2004);
    EXPECT_EQ(w[1].size, 1);
    EXPECT_EQ(w[1].value, 0x55u);
}

TEST(Runaway, ALoopWithoutCallsIsStoppedSayingWhere)
{
    std::vector<uint8_t> code = {0x90, 0xEB, 0xFE};  // nop; jmp $
    simpc::Simulation sim(nlohmann::json{{"runaway", 100000}});
    sim.run(write_temp(mz(code), "runaway.exe"));
    EXPECT_FALSE(sim.machine().exited());
    EXPECT_EQ(sim.machine().stop_kind(), simpc::Machine::Stop::stopped);
    const std::string& why = sim.machine().stop_reason();
    EXPECT_NE(why.find("runaway: no BIOS, DOS or OS call for 100000 instructions"), std::string::npos) << why;
    EXPECT_NE(why.find("running at 0810:0001 (linear 08101h)"), std::string::npos) << why;
    EXPECT_LT(sim.machine().instructions(), 100100u);
}

TEST(Runaway, CountsFromTheLastCall)
{
    // 1000 passes of "current drive": 3 instructions between calls, 3000 in all.
    std::vector<uint8_t> code = {0xB9, 0xE8, 0x03, 0xB4, 0x19, 0xCD, 0x21, 0xE2, 0xFA};
    simpc::Simulation sim(nlohmann::json{{"runaway", 10}});
    sim.run(write_temp(mz(with_exit(code)), "calls.exe"));
    EXPECT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    EXPECT_LE(sim.machine().longest_quiet_stretch(), 10u);
}

TEST(Runaway, ZeroNeverStops)
{
    std::vector<uint8_t> code = {0xEB, 0xFE};
    simpc::Simulation sim(nlohmann::json{{"runaway", 0}, {"budget", 300000}});
    sim.run(write_temp(mz(code), "spin.exe"));
    EXPECT_NE(sim.machine().stop_reason().find("budget"), std::string::npos) << sim.machine().stop_reason();
}

// fwload's busy-waits are the longest stretches without a call in the
// suite; the default limit leaves them a wide margin.
TEST(Runaway, DefaultIsWellAboveFwloadsPause)
{
    auto sim = test::run("fwload", simpc::load_scenario(std::string(TEST_SOURCE_DIR) + "/scenarios/fwload.json"));
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    EXPECT_EQ(sim->machine().exit_code(), 0);
    uint64_t quiet = sim->machine().longest_quiet_stretch();
    std::cout << "fwload: longest stretch without a call " << quiet << " instructions\n";
    EXPECT_GT(quiet, 30'000'000u);
    EXPECT_LT(quiet * 4, simpc::Machine::kDefaultRunaway);
}

}  // namespace
