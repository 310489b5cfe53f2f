// dovikx's figures as tests: instructions and video writes to draw the
// overview, video writes per port-page refresh, the masked spans.
#include "dovikx_support.h"

#include <unicorn/unicorn.h>

namespace {

using namespace dovikx_test;


// Instructions from the start to the overview drawn (its first poll for a
// key), and the program's writes into video memory while drawing it.
TEST(DovikxFigures, OverviewDrawing)
{
    struct Probe : simpc::Device {
        uint16_t entry, poll;
        std::vector<std::pair<uint64_t, uint64_t>> at_entry, at_poll;  // instructions, video writes
        simpc::Machine* m = nullptr;
        uint64_t entry_lin = 0;
        static void hook(uc_engine*, uint64_t address, uint32_t, void* user)
        {
            auto* p = static_cast<Probe*>(user);
            auto& v = address == p->entry_lin ? p->at_entry : p->at_poll;
            v.push_back({p->m->instructions(), p->m->video_writes()});
        }
        void start(simpc::Simulation& s) override
        {
            m = &s.machine();
            uint32_t base = uint32_t(s.program().cs) * 16;
            entry_lin = base + entry;
            for (uint32_t a : {base + entry, base + poll}) {
                uc_hook h;
                uc_hook_add(m->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Probe::hook), this, a, a);
            }
        }
    };
    uint16_t entry = symbol("display_overview"), poll = symbol("kbhit");
    ASSERT_NE(entry, 0);
    ASSERT_NE(poll, 0);
    simpc::Simulation sim(machine());
    auto probe = std::make_unique<Probe>();
    probe->entry = entry;
    probe->poll = poll;
    Probe* p = probe.get();
    sim.add_device(std::move(probe));
    sim.run(test::exe("dovikx"));
    ASSERT_EQ(p->at_entry.size(), 1u);
    // The polls after the entry: the first drains the keyboard, the second is
    // the first wait for a key with the overview drawn.
    std::vector<std::pair<uint64_t, uint64_t>> after;
    for (auto& e : p->at_poll)
        if (e.first > p->at_entry[0].first) after.push_back(e);
    ASSERT_GE(after.size(), 2u);
    uint64_t instructions = after[1].first;
    uint64_t writes = after[1].second - p->at_entry[0].second;
    std::printf("dovikx: %llu instructions from the start to the overview drawn, %llu of them drawing it; "
                "%llu video-memory writes to draw it\n",
                (unsigned long long)instructions, (unsigned long long)(after[1].first - p->at_entry[0].first),
                (unsigned long long)writes);
    RecordProperty("instructions_to_overview", std::to_string(instructions));
    RecordProperty("overview_video_writes", std::to_string(writes));
    // The frame (170 cells), the texts and the clear of the message window
    // rows written cell by cell: well under two full screens.
    EXPECT_GT(writes, 170u);
    EXPECT_LT(writes, 4000u);
}


// --- the port page ------------------------------------------------------------

// Video-memory writes per refresh: the value fields only, no label.
TEST(DovikxFigures, PortPageRefreshWritesTheValueFieldsOnly)
{
    nlohmann::json d = {{"mu_vs", 1}, {"mu_prot", 3}, {"mu_baud", 16}, {"mu_word", 3}, {"last_read", 0x41}};
    auto r = port_run(d, {{"L", 1000}, {"L", 2000}}, {{"precise", true}});
    const auto& a = r.before(kPage + 700);
    const auto& b = r.before(kPage + 900);
    ASSERT_GT(b.ns, a.ns);
    size_t passes = 0;
    for (const auto& s : r.delays->shots) passes += s.ns > a.ns && s.ns <= b.ns;
    ASSERT_GT(passes, 0u);
    uint64_t per_refresh = (b.video_writes - a.video_writes) / passes;
    // Port number and its blanks 3, four pointers 16, two last bytes 12,
    // three line-state texts 57, the channel type 16, the handshaking field
    // 27 (its text and the blanks after it, each cell once), the waits 6,
    // the baud rate and format 20.
    EXPECT_EQ(per_refresh, 3u + 16 + 12 + 57 + 16 + 27 + 6 + 20);
    EXPECT_EQ((b.video_writes - a.video_writes) % passes, 0u);
    RecordProperty("port_page_video_writes_per_refresh", std::to_string(per_refresh));
}

// The spans run with interrupts disabled on the port page with the line
// state on: the sample (six reads and the unmasking, 7 instructions) once a
// refresh, and the lock's test-and-set (test, branch, set, unmask, 4) once
// an exchange; nothing else, and no call inside either.
TEST(DovikxMaskedSpans, OnlyTheSampleAndTheLockTestAndSet)
{
    nlohmann::json d = {{"mu_vs", 1}, {"mu_prot", 3}, {"mu_baud", 16}, {"mu_word", 3}, {"last_read", 0x41}};
    simpc::Simulation sim(machine(d, {key("Space", kPage), key("L", kPage + 300), key("Esc", kPage + 600)}));
    sim.machine().set_precise(true);
    sim.machine().track_masked_spans(true);
    sim.run(test::exe("dovikx"));
    ASSERT_TRUE(sim.machine().exited());
    std::map<uint64_t, int> lengths;
    for (const auto& s : sim.machine().masked_spans()) {
        EXPECT_TRUE(s.calls.empty()) << "a call inside a masked span";
        ++lengths[s.length_instructions];
    }
    ASSERT_EQ(lengths.size(), 2u);
    auto lock_span = lengths.begin(), sample = std::next(lengths.begin());
    EXPECT_EQ(sample->first, 7u);
    EXPECT_GE(sample->second, 2) << "refreshes of the port page";
    EXPECT_EQ(lock_span->first, 4u);
    EXPECT_GE(lock_span->second, 2) << "exchanges while the line state was on";
    RecordProperty("sample_span_instructions", std::to_string(sample->first));
    RecordProperty("lock_span_instructions", std::to_string(lock_span->first));
}

}  // namespace
