// The simulated Veldrane driver's serial entry point on its own, the calls
// into it from VELDRAX, its traffic, the default machine, the masked spans.
#include "veldrax_support.h"

namespace {

using namespace veldrax_test;
using simpc::VeldraneDriver;
using json = nlohmann::json;

// --- the simulated driver's serial entry point, on its own ------------------

// A far call to the entry, as a hand-assembled program makes it: DS = CS,
// ES = the driver's segment, interrupts off, 14 bytes reserved with BP at
// them; then the program ends with the status byte as its exit code.
std::vector<uint8_t> caller(bool set_ds, bool cli, bool set_es, bool bp_right, uint8_t function = 9)
{
    std::vector<uint8_t> c;
    auto add = [&](std::initializer_list<uint8_t> b) { c.insert(c.end(), b); };
    if (set_ds) add({0x0E, 0x1F});                           // push cs; pop ds
    if (set_es) add({0xB8, 0x00, 0x02, 0x8E, 0xC0});         // mov ax, 0200h; mov es, ax
    add({0x83, 0xEC, 0x0E});                                 // sub sp, 14
    add({0x89, 0xE5});                                       // mov bp, sp
    if (!bp_right) add({0x45, 0x45});                        // inc bp; inc bp
    add({0xB8, function, 0x00});                             // mov ax, function
    add({0xBA, 0x01, 0x00});                                 // mov dx, 1
    if (cli) add({0xFA});                                    // cli
    add({0x9A, 0x40, 0x10, 0x00, 0x02});                     // call far 0200:1040
    add({0xFB});                                             // sti
    add({0x89, 0xE5});                                       // mov bp, sp
    if (function == 9) add({0x8A, 0x46, 0x08});              // mov al, [bp+8]
    else add({0x88, 0xD8});                                  // mov al, bl
    add({0xB4, 0x4C, 0xCD, 0x21});                           // mov ah, 4Ch; int 21h
    return c;
}

// Registers right after the far return, taken by a hook on the STI.
struct AfterCall : simpc::Device {
    uint32_t at = 0;
    simpc::Machine* m = nullptr;
    uint32_t esi = 0, edi = 0, ebp = 0, esp = 0, eflags = 0;
    uint16_t ds = 0, es = 0, cs = 0;
    bool seen = false;
    static void hook(uc_engine*, uint64_t, uint32_t, void* user)
    {
        auto* a = static_cast<AfterCall*>(user);
        if (a->seen) return;
        a->seen = true;
        a->esi = a->m->reg32(simpc::R::SI);
        a->edi = a->m->reg32(simpc::R::DI);
        a->ebp = a->m->reg32(simpc::R::BP);
        a->esp = a->m->reg32(simpc::R::SP);
        a->eflags = a->m->flags();
        a->ds = a->m->reg(simpc::R::DS);
        a->es = a->m->reg(simpc::R::ES);
        a->cs = a->m->reg(simpc::R::CS);
    }
    void start(simpc::Simulation& s) override
    {
        m = &s.machine();
        uint32_t lin = uint32_t(s.program().cs) * 16 + at;
        uc_hook h;
        uc_hook_add(m->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&AfterCall::hook), this, lin, lin);
    }
};

json entry_machine() { return {{"os", json::object()}, {"veldrane", {{"nports", 2}, {"msr", {0, 0x9C}}, {"diag1", {0, 0x5A}}}}}; }

TEST(VeldraneEntry, FarCallAndReturnThroughTheStub)
{
    auto code = caller(true, true, true, true);
    // The STI follows the 5-byte far call.
    size_t sti = 0;
    while (code[sti] != 0x9A) ++sti;
    sti += 5;
    ASSERT_EQ(code[sti], 0xFB);
    simpc::Simulation sim(entry_machine());
    auto probe = std::make_unique<AfterCall>();
    probe->at = uint32_t(sti);
    AfterCall* a = probe.get();
    sim.add_device(std::move(probe));
    sim.run(test::write_temp(test::mz(code), "msr.exe"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    EXPECT_EQ(sim.machine().exit_code(), 0x9C) << "the status byte of port 1 at BP + 8";
    auto* d = sim.device<VeldraneDriver>();
    EXPECT_EQ(d->msr_calls(1), 1);
    // Back in the program, right after the call, everything a driver may
    // change is changed: SS and SP alone are as they were.
    ASSERT_TRUE(a->seen);
    EXPECT_EQ(a->cs, sim.program().cs);
    EXPECT_NE(a->ds, sim.program().cs);
    EXPECT_NE(a->es, 0x0200);
    EXPECT_NE(a->esi >> 16, 0u);
    EXPECT_NE(a->edi >> 16, 0u);
    EXPECT_NE(a->ebp >> 16, 0u);
    EXPECT_NE(a->esp >> 16, 0u);
    EXPECT_EQ(uint16_t(a->esp), sim.program().sp - 14) << "SP right above the popped return address";
    EXPECT_NE(a->eflags & 0x0400, 0u) << "direction flag set";
    EXPECT_EQ(a->eflags & 0x0200, 0u) << "interrupts left as they were";
}

struct EntryFault {
    const char* name;
    std::vector<uint8_t> code;
    const char* reason;
};

class VeldraneEntryFault : public ::testing::TestWithParam<EntryFault> {};

TEST_P(VeldraneEntryFault, StopsTheRunSayingWhy)
{
    simpc::Simulation sim(entry_machine());
    sim.run(test::write_temp(test::mz(GetParam().code), "fault.exe"));
    EXPECT_FALSE(sim.machine().exited());
    EXPECT_NE(sim.machine().stop_reason().find(GetParam().reason), std::string::npos) << sim.machine().stop_reason();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VeldraneEntryFault,
    ::testing::Values(EntryFault{"InterruptsEnabled", caller(true, false, true, true), "interrupts enabled"},
                      EntryFault{"EsNotTheDriver", caller(true, true, false, true), "not the driver's segment"},
                      EntryFault{"BpNotAboveTheReturnAddress", caller(true, true, true, false),
                                 "not at a 14-byte area"},
                      EntryFault{"DsNotTheProgram", caller(false, true, true, true), "DS="},
                      EntryFault{"DiagnosticsDsNotTheProgram", caller(false, false, false, false, 0x0B), "DS="}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VeldraneEntry, DiagnosticsAnswerInBlBhClCh)
{
    simpc::Simulation sim(entry_machine());
    sim.run(test::write_temp(test::mz(caller(true, false, false, false, 0x0B)), "diag.exe"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    EXPECT_EQ(sim.machine().exit_code(), 0x5A);
    EXPECT_EQ(sim.device<VeldraneDriver>()->diag_calls(1), 1);
}

// The board queries keep what the compiler expects across the call, whatever
// the driver does: checked at each return of get_msr and get_diags against
// the registers at their entry.
struct ContractProbe : simpc::Device {
    uint32_t base = 0, msr = 0, diags = 0, end = 0;
    simpc::Machine* m = nullptr;
    struct Frame {
        uint32_t ret;
        std::array<uint32_t, 5> regs;  // EBX ESI EDI EBP ESP
        uint16_t ds, es;
    };
    std::vector<Frame> open;
    int returns = 0;
    std::vector<std::string> faults;
    std::array<uint32_t, 5> regs() const
    {
        using simpc::R;
        return {m->reg32(R::BX), m->reg32(R::SI), m->reg32(R::DI), m->reg32(R::BP), m->reg32(R::SP)};
    }
    static void hook(uc_engine*, uint64_t address, uint32_t, void* user)
    {
        auto* p = static_cast<ContractProbe*>(user);
        using simpc::R;
        if (address == p->msr || address == p->diags) {
            uint16_t ip = p->m->read16(simpc::linear(p->m->reg(R::SS), p->m->reg(R::SP)));
            p->open.push_back({p->base + ip, p->regs(), p->m->reg(R::DS), p->m->reg(R::ES)});
        } else if (!p->open.empty() && address == p->open.back().ret) {
            Frame f = p->open.back();
            p->open.pop_back();
            ++p->returns;
            auto now = p->regs();
            f.regs[4] += 4;  // the 32-bit return address popped
            const char* names[5] = {"EBX", "ESI", "EDI", "EBP", "ESP"};
            for (int i = 0; i < 5; ++i)
                if (now[size_t(i)] != f.regs[size_t(i)]) p->faults.push_back(std::string(names[i]) + " changed");
            if (p->m->reg(R::DS) != f.ds || p->m->reg(R::ES) != f.es) p->faults.push_back("DS or ES changed");
            if (p->m->flags() & 0x0400) p->faults.push_back("direction flag set");
            if (!(p->m->flags() & 0x0200)) p->faults.push_back("interrupts left disabled");
        }
    }
    void start(simpc::Simulation& s) override
    {
        m = &s.machine();
        base = uint32_t(s.program().cs) * 16;
        msr = base + symbol("get_msr");
        diags = base + symbol("get_diags");
        uc_hook h;
        uc_hook_add(m->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&ContractProbe::hook), this, base,
                    base + 0xFFFF);
    }
};

TEST(VeldraxBoardQueries, CallerRegistersKeptWhateverTheDriverDoes)
{
    ASSERT_NE(symbol("get_msr"), 0);
    ASSERT_NE(symbol("get_diags"), 0);
    for (const char* tail : {" /l", ""}) {
        simpc::Simulation sim(machine({{"nports", 2}, {"transmit_space", {0x400, 13}}}, keys_to_table(150)));
        auto probe = std::make_unique<ContractProbe>();
        ContractProbe* p = probe.get();
        sim.add_device(std::move(probe));
        sim.run(veldrax_exe(), tail);
        ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
        EXPECT_GT(p->returns, 20) << tail;
        EXPECT_TRUE(p->open.empty());
        EXPECT_TRUE(p->faults.empty()) << (p->faults.empty() ? "" : p->faults[0]) << " (" << p->faults.size()
                                       << " faults" << tail << ")";
    }
}

// The driver's traffic is interrupt-time work: a program that keeps the
// interrupts masked for 200 ms sees no character arrive meanwhile.
TEST(VeldraneDevice, TrafficOnlyWithInterruptsEnabled)
{
    for (bool masked : {true, false}) {
        const std::vector<uint8_t> code = {
            0xB8, 0x00, 0x02, 0x8E, 0xC0,               // mov ax, 0200h; mov es, ax
            uint8_t(masked ? 0xFA : 0xFB),              // cli or sti
            0x66, 0xB9, 0x00, 0x00, 0x10, 0x00,         // mov ecx, 100000h
            0x66, 0x49, 0x75, 0xFC,                     // l: dec ecx; jnz l
            0x26, 0xA1, 0x08, 0x01,                     // mov ax, es:[0108h]  receive_counter of port 0
            0xFB, 0xB4, 0x4C, 0xCD, 0x21,               // sti; mov ah, 4Ch; int 21h
        };
        simpc::Simulation sim({{"os", json::object()}, {"veldrane", {{"receive_rate", 1000}}}});
        sim.run(test::write_temp(test::mz(code), "masked.exe"));
        ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
        if (masked) EXPECT_EQ(sim.machine().exit_code(), 0);
        else EXPECT_NEAR(sim.machine().exit_code(), 200, 5) << "1000 characters a second for 200 ms";
    }
}

// The default scenario (found whatever the case of the program's name): 20
// ports with traffic, flow stopped for each reason, ports short of room.
TEST(VeldraxScenario, DefaultMachine)
{
    std::string path = simpc::default_scenario_path(veldrax_exe());
    EXPECT_EQ(path.substr(path.size() - 12), "VELDRAX.json");
    json sc = simpc::load_scenario(path);
    sc["keys"] = json::array({key("Space", 100), key("PgDn", 1200), key("Esc", 1300)});
    Outcome blocked = run(sc, "", {1100, 1250});
    EXPECT_EQ(blocked.code(), 0);
    EXPECT_EQ(blocked.driver().nports(), 20);
    std::vector<std::string> reasons;
    for (int row = kRow0; row < kRow0 + 8; ++row) reasons.push_back(blocked.at(0).text(59, row, 13));
    for (const char* r : {"Yes rcvd XOFF", "Yes DCD down ", "Yes DSR down ", "Yes CTS down ", "No           "})
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), r), reasons.end()) << r;
    EXPECT_EQ(blocked.at(1).text(7, kRow0, 2), " 8");
    EXPECT_EQ(blocked.at(1).text(59, kRow0 + 1, 13), "Yes LCD diags") << "port 9";
    EXPECT_EQ(blocked.at(1).text(59, kRow0 + 5, 13), "Yes rcvd XOFF") << "port 13: XOFF and DCD, XOFF named";
    EXPECT_NE(blocked.at(0).text(20, kRow0, 4), "0000") << "traffic on port 0";
    Outcome line = run(sc, " /l", {1100});
    int cannot = 0;
    for (int row = kRow0; row < kRow0 + 8; ++row) cannot += line.at(0).text(59, row, 14) == "Cannot request";
    EXPECT_GE(cannot, 1);
}

// --- figures -------------------------------------------------------------

// Counts the program's instructions run with interrupts masked inside a
// range of its code (the hook sees the state before each instruction).
struct MaskedCounter : simpc::Device {
    uint16_t from = 0, to = 0;
    uint64_t masked = 0;
    simpc::Machine* m = nullptr;
    static void hook(uc_engine*, uint64_t, uint32_t, void* user)
    {
        auto* c = static_cast<MaskedCounter*>(user);
        if (!c->m->interrupts_enabled()) ++c->masked;
    }
    void start(simpc::Simulation& s) override
    {
        m = &s.machine();
        uint32_t base = uint32_t(s.program().cs) * 16;
        uc_hook h;
        uc_hook_add(m->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&MaskedCounter::hook), this, base + from,
                    base + to - 1);
    }
};

// Instructions with interrupts masked per get_msr call, and per pass of an
// 8-port page in each mode (from one tick delay to the next).
TEST(VeldraxFigures, MaskedSpansAndPasses)
{
    for (bool line : {true, false}) {
        simpc::Simulation sim(machine({{"nports", 8}}));
        sim.machine().track_masked_spans(true);
        auto counter = std::make_unique<MaskedCounter>();
        counter->from = symbol("get_msr");
        counter->to = symbol("get_diags");
        ASSERT_LT(counter->from, counter->to);
        MaskedCounter* c = counter.get();
        sim.add_device(std::move(counter));
        sim.run(veldrax_exe(), line ? " /l" : "");
        ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
        // Every masked span that reaches the driver's entry is one of get_msr's.
        size_t with_call = 0;
        for (const auto& sp : sim.machine().masked_spans())
            for (const auto& call : sp.calls) with_call += call.find("INT F6h") != std::string::npos;
        std::vector<uint64_t> at;
        static const std::string tag = "INT E0h CL=8D tick delay";
        for (const auto& e : sim.machine().trace_log())
            if (e.text.rfind(tag, 0) == 0) at.push_back(e.instructions);
        ASSERT_GE(at.size(), 3u);
        uint64_t pass = at[2] - at[1];
        auto* d = sim.device<VeldraneDriver>();
        if (line) {
            uint64_t calls = 0;
            for (int p = 0; p < 8; ++p) calls += uint64_t(d->msr_calls(p));
            ASSERT_GT(calls, 0u);
            EXPECT_EQ(with_call, calls);
            EXPECT_EQ(c->masked % calls, 0u) << "the same span on every call";
            uint64_t per_call = c->masked / calls;
            // After the CLI: the room test (CMP, JB), the far call and the STI;
            // the driver's own INT and RETF are not in the program's code.
            std::printf("VELDRAX: %llu of its instructions run with interrupts masked per get_msr call "
                        "(after the CLI, up to the STI), besides the driver's own; ",
                        (unsigned long long)per_call);
            EXPECT_LE(per_call, 4u);
            RecordProperty("masked_per_get_msr", std::to_string(per_call));
        } else {
            EXPECT_EQ(with_call, 0u) << "get_diags leaves the interrupts alone";
            EXPECT_EQ(c->masked, 0u);
        }
        std::printf("%llu instructions a pass of 8 ports in %s mode\n", (unsigned long long)pass,
                    line ? "line-state" : "blocked");
        RecordProperty(line ? "pass_line_state" : "pass_blocked", std::to_string(pass));
    }
}


}  // namespace
