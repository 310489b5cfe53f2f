// The replay of a capture that mpsnap took (simpc/capture/capture.h): the machine
// rebuilt as it was on site.  The captured memory (SYSDAT, driver data,
// board window, rings, the Veldrane tables) is put back at its addresses,
// board memory above 1 MB as frames that the page table can map, the
// device chain's headers at theirs; the multiuser system answers with the
// captured SYSDAT segment and keeps its page table at the driver's
// ptbl_seg; each Dovik port shows its captured sample.
//
// Frozen: nothing changes but what the program writes, until the next
// capture's time comes (its BIOS ticks after the first's), when its memory
// and samples are put back in turn.
//
// The monitors' requests are answered from the captured results:
//   - a Dovik line-state request (function 11h) for a port with a captured
//     reply gets that reply; with "no reply" captured, or nothing captured
//     (no /L), the board takes the request and never answers (dovikx shows
//     "No reply from board"); with "board queue stalled" it does not take
//     it (dovikx: "Board queue stalled").  A lock held by the driver is in
//     the captured driver data ("Lock held by driver").
//   - the Veldrane entry point answers function 0Bh with the captured
//     diagnostic bytes (or "not offered"), function 9 with the captured
//     modem status, or 00h (every line down) when none was captured.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simpc/capture/capture.h"
#include "simpc/simulation.h"

namespace simpc {

class ReplayDevice : public Device {
public:
    static constexpr uint8_t kEntryVector = 0xF5;  // the Veldrane entry stub's INT

    // Refuses (CaptureError) what cannot be placed in this machine.
    ReplayDevice(Simulation& sim, Capture capture);

    void dos_ready(Dos& dos) override;
    void start(Simulation& sim) override;

    const Capture& capture() const { return c_; }
    // The capture in effect now (0-based).
    size_t current() const { return current_; }

private:
    void apply(size_t n);
    void put_traffic(const CaptureDriver& d);
    void dovik_poll(size_t driver);
    void veldrane_entry();
    const CaptureDriver* driver_now(uint8_t kind, uint16_t seg, uint16_t off) const;
    [[noreturn]] void refuse(const std::string& what, uint64_t offset, const char* section) const;

    Machine& m_;
    Simulation& sim_;
    Capture c_;
    size_t current_ = 0;
    struct Frame {
        uint32_t base;
        std::unique_ptr<uint8_t[]> host;
    };
    std::vector<Frame> frames_;
    uint8_t* frame(uint32_t page);
    uint32_t lowest_free_ = 0x08000;  // linear: the program loads at or above it
    uint16_t ptbl_seg_ = 0;
    std::vector<uint32_t> stubs_;  // linear addresses of the Veldrane entry stubs
};

// Attaches the replay of the scenario's "capture" (a host path), and the
// multiuser system it was taken on.
void attach_replay(Simulation& sim);
// The scenario's "capture" and "capture_from" keys (its part of the schema).
const schema::Part& replay_keys();

}  // namespace simpc
