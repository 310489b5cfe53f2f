// The simulated PC itself: loader, stops, trace.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <unicorn/unicorn.h>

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

// Create, open and delete answer as DOS does: error 3 (path not found)
// where the drive or the directory does not exist (a directory being one
// that holds a file, or the root), error 2 where only the file is missing;
// create of a directory's name error 5 (access denied), its open error 2.
TEST(Machine, PathCallsFailAsDosDoes)
{
    struct Case {
        uint8_t ah;
        const char* path;
        int code;  // 0: done, else the error
    };
    const Case cases[] = {
        {0x3D, "C:\\B.TXT", 0},        {0x3D, "B.TXT", 0},              {0x3D, "DIR\\A.TXT", 0},
        {0x3D, "C:\\DIR\\A.TXT", 0},   {0x3D, "C:\\NONE.TXT", 2},     {0x3D, "C:\\DIR\\NONE.TXT", 2},
        {0x3D, "C:\\NODIR\\B.TXT", 3}, {0x3D, "C:\\DI\\A.TXT", 3},    {0x3D, "C:\\B.TXT\\X", 3},
        {0x3D, "Q:\\B.TXT", 3},
        {0x3C, "C:\\X.DAT", 0},        {0x3C, "C:\\DIR\\X.DAT", 0},  {0x3C, "C:\\NODIR\\X.DAT", 3},
        {0x3C, "C:\\DIR\\SUB\\X.DAT", 3}, {0x3C, "Q:\\X.DAT", 3}, {0x3C, "C:\\DIR", 5},
        {0x3C, "DIR", 5},              {0x3C, "C:\\DI", 0},          {0x3D, "C:\\DIR", 2},
        {0x41, "C:\\B.TXT", 0},        {0x41, "C:\\DIR\\NONE.TXT", 2}, {0x41, "C:\\NODIR\\B.TXT", 3},
        {0x41, "Q:\\B.TXT", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ah == 0x3C ? "create " : c.ah == 0x3D ? "open " : "delete ") + c.path);
        // push cs; pop ds; mov ax, fn << 8; mov dx, path; int 21h; jc done;
        // xor al, al; done: mov ah, 4Ch; int 21h; path: db ..., 0
        std::vector<uint8_t> code = {0x0E, 0x1F, 0xB8, 0x00, c.ah, 0xBA, 18, 0x00, 0xCD, 0x21,
                                     0x72, 0x02, 0x30, 0xC0, 0xB4, 0x4C, 0xCD, 0x21};
        code.insert(code.end(), c.path, c.path + std::strlen(c.path) + 1);
        simpc::Simulation sim(nlohmann::json{{"drives", {{"C", {{"files", {{"\\DIR\\A.TXT", "a"}, {"B.TXT", "b"}}}}}}}});
        sim.run(write_temp(mz(code), "path.exe"));
        ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
        EXPECT_EQ(sim.machine().exit_code(), c.code);
        if (c.ah == 0x3C) EXPECT_EQ(sim.dos().file(c.path) != nullptr, c.code == 0) << "the file is there";
    }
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

// Countdown loops run in one step must leave the machine exactly as pass by
// pass: instructions, virtual time, registers and flags, what an event sees
// when it fires inside a loop, and where an event or the budget stops it.
TEST(Machine, CountdownLoopInOneStepIsExact)
{
    const std::vector<uint8_t> code = {
        0xF9,                                // stc: CF must survive the loops
        0xB9, 0x00, 0x00,                    // mov cx, 0
        0xEB, 0x00,                          // jmp L1: the loop block is entered with CX = 0
        0x49, 0x75, 0xFD,                    // L1: dec cx; jnz L1        (65,536 passes)
        0x66, 0xB8, 0xA0, 0x86, 0x01, 0x00,  // mov eax, 100000
        0x66, 0x48, 0x0F, 0x85, 0xFA, 0xFF,  // L2: dec eax; jnz L2 (rel16)
        0xBE, 0x03, 0x00,                    // mov si, 3
        0x4E, 0x75, 0xFD,                    // L3: dec si; jnz L3
        0x9C, 0x5A,                          // pushf; pop dx
        0xB8, 0x00, 0x4C, 0xCD, 0x21,        // exit
    };
    struct End {
        uint64_t instructions, ns, blocks;
        uint32_t eax, ecx, edx, esi, flags;
        bool exited;
        std::string reason;
        std::vector<uint64_t> seen;  // instructions, ECX, EAX when each event ran
        bool operator==(const End&) const = default;
    };
    struct Case {
        const char* name;
        std::vector<uint64_t> events_ns;  // each records the state; the last one stops
        uint64_t budget;
        // Interrupt-time work due then, held back all the run long (the
        // program never enables interrupts): the loops still run in a few
        // steps, up to the events that need no interrupts.
        uint64_t held_ns = 0;
    };
    const Case cases[] = {
        {"runs_to_the_end", {}, 2'000'000'000},
        {"event_inside_the_16_bit_loop", {5'000'050, 12'000'000}, 2'000'000'000},
        {"event_inside_the_32_bit_loop", {13'200'000, 20'000'000}, 2'000'000'000},
        {"budget_inside_a_loop", {}, 250'001},
        {"interrupt_time_work_held_in_the_loops", {5'000'050, 20'000'000}, 2'000'000'000, 1'000'000},
    };
    auto run = [&](const Case& c, bool skip, uint64_t* hooks) {
        simpc::Machine m;
        m.map_memory();
        m.set_countdown_skip(skip);
        m.set_budget(c.budget);
        m.on_interrupt(0x21, [&m] { m.program_exit(m.reg8(simpc::R8::AL)); });
        End e{};
        for (size_t i = 0; i < c.events_ns.size(); ++i) {
            bool last = i + 1 == c.events_ns.size();
            m.schedule(c.events_ns[i], [&m, &e, last] {
                e.seen.insert(e.seen.end(), {m.instructions(), m.reg32(simpc::R::CX), m.reg32(simpc::R::AX)});
                if (last) m.stop("event");
            });
        }
        if (c.held_ns) m.schedule(c.held_ns, [] { ADD_FAILURE() << "interrupt-time work ran while masked"; }, true);
        uc_hook h;
        auto count = [](uc_engine*, uint64_t, uint32_t, void* user) { ++*static_cast<uint64_t*>(user); };
        uc_hook_add(m.engine(), &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(+count), hooks, 1, 0);
        m.write(simpc::linear(0x1000, 0), code.data(), code.size());
        m.run(0x1000, 0);
        e.instructions = m.instructions();
        e.ns = m.now_ns();
        e.blocks = m.blocks();
        e.eax = m.reg32(simpc::R::AX);
        e.ecx = m.reg32(simpc::R::CX);
        e.edx = m.reg32(simpc::R::DX);
        e.esi = m.reg32(simpc::R::SI);
        e.flags = m.flags();
        e.exited = m.exited();
        e.reason = m.stop_reason();
        return e;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t slow_hooks = 0, fast_hooks = 0;
        End slow = run(c, false, &slow_hooks);
        End fast = run(c, true, &fast_hooks);
        EXPECT_EQ(fast.instructions, slow.instructions);
        EXPECT_EQ(fast.ns, slow.ns);
        EXPECT_EQ(fast.blocks, slow.blocks);
        EXPECT_EQ(fast.eax, slow.eax);
        EXPECT_EQ(fast.ecx, slow.ecx);
        EXPECT_EQ(fast.edx, slow.edx);
        EXPECT_EQ(fast.esi, slow.esi);
        EXPECT_EQ(fast.flags, slow.flags);
        EXPECT_EQ(fast.exited, slow.exited);
        EXPECT_EQ(fast.reason, slow.reason);
        EXPECT_EQ(fast.seen, slow.seen);
        EXPECT_EQ(fast.seen.size(), 3 * c.events_ns.size());
        // The loops were really taken in a few steps.
        EXPECT_GT(slow_hooks, 10'000u);
        EXPECT_LT(fast_hooks, 40u);
    }
    // Run to the end: 1 + 1 + 1 + 65,536 x 2 + 1 + 100,000 x 2 + 1 + 3 x 2 + 2 + 2 instructions.
    uint64_t hooks = 0;
    End end = run(cases[0], true, &hooks);
    EXPECT_TRUE(end.exited) << end.reason;
    EXPECT_EQ(end.instructions, 3 + 131'072 + 1 + 200'000 + 1 + 6 + 2 + 2u);
    EXPECT_EQ(end.flags & (simpc::kFlagCF | simpc::kFlagZF), simpc::kFlagCF | simpc::kFlagZF);
    EXPECT_EQ(end.edx & 0xFFFF, end.flags & 0xFFFF);
    EXPECT_EQ(end.ecx & 0xFFFF, 0u);
    EXPECT_EQ(end.eax & 0xFFFF0000u, 0u);
}

// A program that rewrites its own code on every pass: each pass is
// translated anew, and the engine's translations once filled its buffer
// (1.15 GB) and brought it down.  It is stopped with the reason, in bounded
// memory and time, having run as written until then: the passes counted in
// SI, the byte rewritten and AL keep step.  Run to a limit the scenario
// lowers (some thousand passes, where the default takes a quarter of a
// million); the default is the most the limit may be.
TEST(Machine, SelfModifyingLoopIsStoppedWithItsReason)
{
    const std::vector<uint8_t> code = {
        0x31, 0xF6,                    // xor si, si
        0x2E, 0xFE, 0x06, 0x09, 0x00,  // L: inc byte cs:[0009h]   (the operand of the mov below)
        0x46,                          // inc si
        0xB0, 0x00,                    // mov al, 0
        0xEB, 0xF6,                    // jmp L
    };
    constexpr uint64_t kLimit = 1u << 14;
    for (bool precise : {false, true}) {
        SCOPED_TRACE(precise ? "precise" : "by blocks");
        simpc::Simulation sim(nlohmann::json{{"precise", precise}, {"translated", kLimit}});
        sim.run(write_temp(mz(code), "smc.exe"));
        const simpc::Machine& m = sim.machine();
        EXPECT_EQ(m.stop_kind(), simpc::Machine::Stop::stopped);
        EXPECT_NE(m.stop_reason().find("self-modifying code: more than 16384 instructions translated, the scenario's "
                                       "limit (\"translated\"): " + std::to_string(m.translated()) + ", " +
                                       std::to_string(m.translated() - kLimit) + " past it (the program wrote over code"),
                  std::string::npos)
            << m.stop_reason();
        EXPECT_GT(m.translated(), kLimit);
        EXPECT_LT(m.instructions(), 20 * kLimit);
        uint16_t si = m.reg(simpc::R::SI);
        uint8_t rewritten = m.read8(simpc::linear(m.reg(simpc::R::CS), 9));
        uint8_t al = m.reg8(simpc::R8::AL);
        // Stopped anywhere in a pass: the byte was rewritten k times, SI and
        // AL saw k or k - 1 of them.
        EXPECT_LE(uint8_t(rewritten - uint8_t(si)), 1) << int(rewritten) << " " << si;
        EXPECT_LE(uint8_t(rewritten - al), 1) << int(rewritten) << " " << int(al);
        EXPECT_GT(si, kLimit / 8);
    }
    // A program that does not rewrite its code, under a limit too low for
    // it: the limit is the cause, and the message says so, not "self-modifying".
    simpc::Simulation low(simpc::load_scenario(simpc::default_scenario_path("fwload")));
    low.machine().set_translation_limit(127);
    low.run(test::exe("fwload"));
    const std::string& why = low.machine().stop_reason();
    EXPECT_EQ(why.find("self-modifying"), std::string::npos) << why;
    EXPECT_NE(why.find("more than 127 instructions translated, the scenario's limit (\"translated\"): " +
                       std::to_string(low.machine().translated()) + ", " +
                       std::to_string(low.machine().translated() - 127) +
                       " past it, of code the program never wrote over: the limit is too low for it"),
              std::string::npos)
        << why;
    // A loop that writes over its own code the bytes it holds: the code is
    // the same, but the program wrote over it, and each pass translates it
    // anew.
    const std::vector<uint8_t> same = {
        0x2E, 0xC6, 0x06, 0x06, 0x00, 0x90,  // L: mov byte cs:[0006h], 90h   (the nop below, as it is)
        0x90,                                // nop
        0xEB, 0xF7,                          // jmp L
    };
    simpc::Simulation again(nlohmann::json{{"translated", kLimit}});
    again.run(write_temp(mz(same), "smc_same.exe"));
    EXPECT_NE(again.machine().stop_reason().find("self-modifying code: more than 16384 instructions translated"),
              std::string::npos)
        << again.machine().stop_reason();
    // Without the key: the most there is, 2^20; more is refused.
    EXPECT_EQ(simpc::Simulation(nlohmann::json::object()).machine().translation_limit(), 1u << 20);
    EXPECT_THROW(simpc::Simulation(nlohmann::json{{"translated", (1u << 20) + 1}}), simpc::ScenarioError);
}

// x87 code.  A long run of x87 instructions in one translation brought the
// engine down (232 FCOM ST(0), DC D0, in a row; 256 of D9 C0 or DE C1;
// 511 of D9 E8): the PC is a 386 without a coprocessor unless the scenario
// says it has one, where each ESC instruction raises INT 07h before it
// runs, and with one each runs in a translation of its own.
struct X87Case {
    const char* name;
    std::vector<uint8_t> insn;  // repeated
    int times;
    const char* shown;  // the instruction as the stop names it ("" : it runs on either machine)
};
void PrintTo(const X87Case& c, std::ostream* os) { *os << c.name; }

class X87Code : public ::testing::TestWithParam<X87Case> {};

TEST_P(X87Code, IsStoppedWithoutACoprocessorAndRunsWithOne)
{
    const X87Case& c = GetParam();
    std::vector<uint8_t> code = {0x31, 0xDB};  // xor bx, bx
    for (int i = 0; i < c.times; ++i) code.insert(code.end(), c.insn.begin(), c.insn.end());
    code.insert(code.end(), {0xB8, 0x07, 0x4C, 0xCD, 0x21});  // exit 7
    std::string path = write_temp(mz(code), "x87.exe");
    const uint64_t instructions = 1 + uint64_t(c.times) + 2;
    for (bool precise : {false, true}) {
        SCOPED_TRACE(precise ? "precise" : "by blocks");
        {
            simpc::Simulation sim(nlohmann::json{{"precise", precise}});
            sim.run(path);
            const simpc::Machine& m = sim.machine();
            if (*c.shown) {
                EXPECT_EQ(m.stop_kind(), simpc::Machine::Stop::stopped);
                EXPECT_NE(m.stop_reason().find(std::string("the program used the coprocessor (x87 instruction ") +
                                               c.shown + " at 0810:0002): this machine has none"),
                          std::string::npos)
                    << m.stop_reason();
                EXPECT_EQ(m.instructions(), 1u);  // the ESC instruction did not run
            } else {
                EXPECT_TRUE(m.exited()) << m.stop_reason();
                EXPECT_EQ(m.instructions(), instructions);
            }
        }
        simpc::Simulation sim(nlohmann::json{{"precise", precise}, {"fpu", true}});
        sim.run(path);
        const simpc::Machine& m = sim.machine();
        ASSERT_TRUE(m.exited()) << m.stop_reason();
        EXPECT_EQ(m.exit_code(), 7);
        EXPECT_EQ(m.instructions(), instructions);  // each x87 instruction counted once
        EXPECT_EQ(m.now_ns(), instructions * 100);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Machine, X87Code,
    ::testing::Values(X87Case{"fcom_232", {0xDC, 0xD0}, 232, "DC D0"}, X87Case{"fcom_2000", {0xDC, 0xD0}, 2000, "DC D0"},
                      X87Case{"fld_256", {0xD9, 0xC0}, 256, "D9 C0"}, X87Case{"faddp_256", {0xDE, 0xC1}, 256, "DE C1"},
                      X87Case{"fld1_1000", {0xD9, 0xE8}, 1000, "D9 E8"},
                      X87Case{"fldz_1000", {0xD9, 0xEE}, 1000, "D9 EE"},
                      // A prefix and a memory operand: the instruction named from its first byte.
                      X87Case{"fadd_cs_mem_600", {0x2E, 0xDC, 0x06, 0x00, 0x01}, 600, "2E DC 06"},
                      // WAIT faults only where the coprocessor reports errors that way (CR0.MP).
                      X87Case{"wait_3000", {0x9B}, 3000, ""}),
    [](const ::testing::TestParamInfo<X87Case>& i) { return std::string(i.param.name); });

// A program that sets its own INT 07h handler (in the vector table) gets the
// fault there, as from the processor: FLAGS, CS and the IP of the ESC
// instruction on the stack.  This one counts the faults and steps over the
// instruction; a software INT 07h is no fault and is served as any INT (here
// by nothing).
TEST(Machine, ACoprocessorFaultGoesToTheProgramsHandler)
{
    constexpr int kTimes = 300;
    std::vector<uint8_t> code = {
        0x31, 0xC0,                                // xor ax, ax
        0x8E, 0xC0,                                // mov es, ax
        0x26, 0xC7, 0x06, 0x1C, 0x00, 0x00, 0x00,  // mov word es:[001Ch], handler (below)
        0x26, 0x8C, 0x0E, 0x1E, 0x00,              // mov es:[001Eh], cs
        0x31, 0xDB,                                // xor bx, bx
    };
    for (int i = 0; i < kTimes; ++i) code.insert(code.end(), {0xDC, 0xD0});
    code.insert(code.end(), {0x88, 0xD8, 0xB4, 0x4C, 0xCD, 0x21});  // mov al, bl; mov ah, 4Ch; int 21h
    uint16_t handler = uint16_t(code.size());
    code[9] = uint8_t(handler);
    code[10] = uint8_t(handler >> 8);
    // push bp; mov bp, sp; add word [bp+2], 2; inc bx; pop bp; iret
    code.insert(code.end(), {0x55, 0x89, 0xE5, 0x83, 0x46, 0x02, 0x02, 0x43, 0x5D, 0xCF});
    for (bool precise : {false, true}) {
        SCOPED_TRACE(precise ? "precise" : "by blocks");
        simpc::Simulation sim(nlohmann::json{{"precise", precise}});
        sim.run(write_temp(mz(code), "x87_handler.exe"));
        const simpc::Machine& m = sim.machine();
        ASSERT_TRUE(m.exited()) << m.stop_reason();
        EXPECT_EQ(m.exit_code(), kTimes & 0xFF);
        // 5 instructions, the handler's 6 for each fault, 3 to end.
        EXPECT_EQ(m.instructions(), 5 + 6u * kTimes + 3);
        size_t faults = 0;
        for (const auto& e : m.trace_log())
            faults += e.text.find("INT 07h: coprocessor fault at 0810:") != std::string::npos &&
                      e.text.find("to the program's handler at 0810:" + simpc::hex16(handler)) != std::string::npos;
        EXPECT_EQ(faults, size_t(kTimes));
    }
    // The handler copied to 0000:0500 and the vector set there: a vector of
    // segment 0 is a handler too.
    std::vector<uint8_t> low = {
        0x0E, 0x1F,                    // push cs; pop ds
        0xBE, 0x00, 0x00,              // mov si, handler (below)
        0x31, 0xC0, 0x8E, 0xC0,        // xor ax, ax; mov es, ax
        0xBF, 0x00, 0x05,              // mov di, 0500h
        0xB9, 0x0A, 0x00,              // mov cx, 10
        0xFC, 0xF3, 0xA4,              // cld; rep movsb
        0x26, 0xC7, 0x06, 0x1C, 0x00, 0x00, 0x05,  // mov word es:[001Ch], 0500h
        0x26, 0xC7, 0x06, 0x1E, 0x00, 0x00, 0x00,  // mov word es:[001Eh], 0
        0x31, 0xDB,                    // xor bx, bx
        0xDC, 0xD0, 0xD9, 0xE8,        // fcom st(0); fld1
        0x88, 0xD8, 0xB4, 0x4C, 0xCD, 0x21,
    };
    low[3] = uint8_t(low.size());
    low.insert(low.end(), {0x55, 0x89, 0xE5, 0x83, 0x46, 0x02, 0x02, 0x43, 0x5D, 0xCF});
    {
        simpc::Simulation sim(nlohmann::json::object());
        sim.run(write_temp(mz(low), "x87_low_handler.exe"));
        ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
        EXPECT_EQ(sim.machine().exit_code(), 2);
    }
    // int 7h, then an ESC instruction: the INT is named, as INT 07h.
    simpc::Simulation sim(nlohmann::json::object());
    sim.run(write_temp(mz({0xCD, 0x07, 0xDC, 0xD0, 0xB8, 0x00, 0x4C, 0xCD, 0x21}), "int7.exe"));
    EXPECT_NE(sim.machine().stop_reason().find("unimplemented interrupt INT 07h (AX="), std::string::npos)
        << sim.machine().stop_reason();
    EXPECT_NE(sim.machine().stop_reason().find("at 0810:0000"), std::string::npos) << sim.machine().stop_reason();
}

// With a coprocessor each ESC instruction is stepped on its own with the
// trap flag; a program that set the flag itself keeps it: its own single
// step (INT 01h, which nothing serves here) comes after the instruction.
TEST(Machine, AnX87InstructionSteppedKeepsTheProgramsTrapFlag)
{
    const std::vector<uint8_t> code = {
        0x9C, 0x58, 0x0D, 0x00, 0x01,  // pushf; pop ax; or ax, 0100h
        0x50, 0x9D,                    // push ax; popf (TF set: a step after the next instruction)
        0xD9, 0xE8,                    // fld1
        0xB8, 0x00, 0x4C, 0xCD, 0x21,
    };
    for (bool fpu : {false, true}) {
        SCOPED_TRACE(fpu ? "a coprocessor" : "none");
        simpc::Simulation sim(nlohmann::json{{"fpu", fpu}});
        sim.run(write_temp(mz(code), "x87_tf.exe"));
        const std::string& why = sim.machine().stop_reason();
        EXPECT_FALSE(sim.machine().exited()) << why;
        EXPECT_NE(why.find(fpu ? "unimplemented interrupt INT 01h" : "the program used the coprocessor"), std::string::npos)
            << why;
    }
}

}  // namespace
