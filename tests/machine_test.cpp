// The simulated PC itself: loader, stops, trace.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "harness.h"

namespace {

using test::mz;
using test::write_temp;

TEST(Machine, RelocationsAreApplied)
{
    // mov ax, SEG (relocated); mov al, 4Ch?  We exit with the low byte of
    // (relocated word - load segment), i.e. 0 + 7.
    // B8 07 00      mov ax, 0007      <- relocation at offset 1 adds the load segment
    // 2D 10 08      sub ax, 0810      (load segment: PSP 0800 + 10)
    // B4 4C         mov ah, 4C
    // CD 21         int 21h
    std::vector<uint8_t> code = {0xB8, 0x07, 0x00, 0x2D, 0x10, 0x08, 0xB4, 0x4C, 0xCD, 0x21};
    simpc::Simulation sim(nlohmann::json::object());
    sim.run(write_temp(mz(code, 1), "reloc.exe"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    EXPECT_EQ(sim.machine().exit_code(), 7);
}

TEST(Machine, UnimplementedInterruptStopsWithItsName)
{
    std::vector<uint8_t> code = {0xB8, 0x34, 0x12, 0xCD, 0x99};  // mov ax,1234h; int 99h
    simpc::Simulation sim(nlohmann::json::object());
    sim.run(write_temp(mz(code), "int99.exe"));
    EXPECT_FALSE(sim.machine().exited());
    EXPECT_NE(sim.machine().stop_reason().find("INT 99h (AX=1234) at 0810:0003"), std::string::npos)
        << sim.machine().stop_reason();
}

TEST(Machine, UnimplementedDosFunctionStopsWithItsName)
{
    std::vector<uint8_t> code = {0xB4, 0x5B, 0xCD, 0x21};  // create new file: not simulated
    simpc::Simulation sim(nlohmann::json::object());
    sim.run(write_temp(mz(code), "dos5b.exe"));
    EXPECT_NE(sim.machine().stop_reason().find("INT 21h AH=5Bh"), std::string::npos) << sim.machine().stop_reason();
}

TEST(Machine, EndlessLoopIsStoppedByTheBudget)
{
    std::vector<uint8_t> code = {0xEB, 0xFE};  // jmp $
    simpc::Simulation sim(nlohmann::json{{"budget", 100000}});
    sim.run(write_temp(mz(code), "spin.exe"));
    EXPECT_FALSE(sim.machine().exited());
    EXPECT_NE(sim.machine().stop_reason().find("budget"), std::string::npos);
    EXPECT_GE(sim.machine().instructions(), 100000u);
    EXPECT_LT(sim.machine().instructions(), 100100u);
}

TEST(Machine, StopsAtTheVirtualTimeAsked)
{
    std::vector<uint8_t> code = {0xEB, 0xFE};  // jmp $
    simpc::Simulation sim(nlohmann::json{{"stop_at_ms", 5}, {"mips", 10}});
    sim.run(write_temp(mz(code), "until.exe"));
    EXPECT_FALSE(sim.machine().exited());
    EXPECT_EQ(sim.machine().stop_reason(), "stopped at 5 ms of virtual time, as asked");
    EXPECT_GE(sim.machine().now_ns(), 5'000'000u);
    EXPECT_LT(sim.machine().now_ns(), 5'000'000u + 1000);
}

TEST(Machine, VirtualTimeFollowsInstructions)
{
    // 1000 passes of "loop $": 1000 instructions plus set-up, at 10 MIPS.
    std::vector<uint8_t> code = {0xB9, 0xE8, 0x03, 0xE2, 0xFE, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
    simpc::Simulation sim(nlohmann::json{{"mips", 10}});
    sim.run(write_temp(mz(code), "loop.exe"));
    EXPECT_EQ(sim.machine().instructions(), 1 + 1000 + 2u);  // mov cx; 1000 x loop; mov ax; int
    EXPECT_EQ(sim.machine().now_ns(), sim.machine().instructions() * 100);
}

TEST(Machine, ProgramSeesPspAndCommandTail)
{
    // Exit with the length byte of the command tail (PSP:0080, DS = PSP at entry).
    std::vector<uint8_t> code = {0xA0, 0x80, 0x00, 0xB4, 0x4C, 0xCD, 0x21};  // mov al,[80h]; mov ah,4C; int 21h
    simpc::Simulation sim(nlohmann::json::object());
    sim.run(write_temp(mz(code), "tail.exe"), " /D=5 /P");
    EXPECT_EQ(sim.machine().exit_code(), 8);
    EXPECT_EQ(sim.machine().read_asciiz(simpc::linear(sim.program().psp, 0x81), 9), " /D=5 /P\r");
}

TEST(Machine, MemoryBlockGetsOnlyWhatTheHeaderAsks)
{
    auto sim = test::run("kvorta", {{"drives", {{"C", test::drive(0)}}}});
    const auto& p = sim->program();
    EXPECT_EQ(p.min_alloc, p.max_alloc);
    EXPECT_EQ(p.block_paragraphs, 0x10 + (p.image_bytes + 15) / 16 + p.min_alloc);
}

TEST(Machine, LoaderGivesEnvironmentAndTopOfMemory)
{
    // PSP:2Ch is the environment: its variables, an empty one, the count 1
    // and the program's path.  PSP:02h is the end of the program's block.
    std::vector<uint8_t> code = {0xB8, 0x00, 0x4C, 0xCD, 0x21};  // mov ax,4C00h; int 21h
    simpc::Simulation sim(nlohmann::json::object());
    sim.run(write_temp(mz(code), "env.exe"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    const auto& p = sim.program();
    uint32_t psp = simpc::linear(p.psp, 0);
    EXPECT_EQ(sim.machine().read16(psp + 2), p.psp + p.block_paragraphs);
    uint32_t env = simpc::linear(sim.machine().read16(psp + 0x2C), 0);
    std::string vars = sim.machine().read_asciiz(env);
    EXPECT_EQ(vars, "COMSPEC=C:\\COMMAND.COM");
    uint32_t after = env + uint32_t(vars.size()) + 1;
    EXPECT_EQ(sim.machine().read8(after), 0);  // end of the variables
    EXPECT_EQ(sim.machine().read16(after + 1), 1);
    EXPECT_EQ(sim.machine().read_asciiz(after + 3), "C:\\ENV.EXE");
    // The rest of the block is not handed over cleared: a start-up that
    // forgot to clear its BSS would show.
    EXPECT_NE(sim.machine().read8(simpc::linear(uint16_t(p.psp + 0x10), 0) + p.image_bytes + 16), 0);
}

// The linker was once handed the stack size after its script, which then
// computed the stack top from its default of 1 KB: kvorta and fwload, built
// with 512 bytes, asked DOS for 512 bytes more than they need.
TEST(Machine, StackIsTheSizeTheBuildAsksFor)
{
    for (const char* name : {"kvorta", "fwload"}) {
        std::ifstream in(test::exe(name), std::ios::binary);
        std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(f.size(), 32u);
        uint16_t sp = uint16_t(f[0x10] | f[0x11] << 8);
        // The stack begins on a 4 KB page of its own, counted from the PSP.
        EXPECT_EQ((sp + 0x100) % 0x1000, 1024) << name << ": SP " << simpc::hex16(sp);  // STACK 1024
    }
}

// A device that throws inside an engine callback (a register read, an
// event in virtual time) stops the run with the reason; the exception never
// unwinds through the engine.
TEST(Machine, DeviceErrorInsideTheEngineStopsTheRun)
{
    for (bool in_event : {false, true}) {
        simpc::Machine m;
        m.add_mmio(0xD0000, 0x1000, [](uint32_t) -> uint8_t { throw std::runtime_error("register jammed"); },
                   [](uint32_t, uint8_t) {});
        m.map_memory();
        // mov ax,D000h; mov ds,ax; (mov al,[0] | jmp $)
        std::vector<uint8_t> code = {0xB8, 0x00, 0xD0, 0x8E, 0xD8};
        if (in_event) {
            code.insert(code.end(), {0xEB, 0xFE});
            m.schedule(1000, [] { throw std::runtime_error("event jammed"); });
        } else {
            code.insert(code.end(), {0xA0, 0x00, 0x00, 0xF4});
        }
        m.write(simpc::linear(0x1000, 0), code.data(), code.size());
        m.run(0x1000, 0);
        EXPECT_FALSE(m.exited());
        EXPECT_NE(m.stop_reason().find(in_event ? "event jammed" : "register jammed"), std::string::npos)
            << m.stop_reason();
    }
}

}  // namespace
