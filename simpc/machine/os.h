// The simulated multiuser operating system (REAL/32 or Multiuser DOS), as
// far as the monitors meet it: the version probe on INT 21h, the system
// calls on INT E0h (SYSDAT, tick delay, page-table refresh), the SYSDAT
// record and the device chain of ordinary headers into which the resident
// drivers of a scenario link themselves.
//
// Memory it occupies (below the programs, which DOS loads at 0800h):
//   0060:0000  SYSDAT, 218 bytes; devhead (far pointer) at 00AAh
//   0070:0000  the OS's own device headers, one every 2 paragraphs
//              (NUL first); the chain ends at segment FFFFh
//   0090:0000  the task's page table of the low linear addresses: one
//              32-bit entry per 4 KB page (frame address | 7), 110h entries;
//              entries written there take effect at the refresh call
// Resident drivers of a scenario live in segments 0100h-06FFh.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simpc/machine/device.h"
#include "simpc/machine/machine.h"

namespace simpc {

class MultiuserOs : public Device {
public:
    static constexpr uint16_t kSysdatSeg = 0x0060;
    static constexpr uint16_t kSysdatSize = 218;
    static constexpr uint16_t kDevheadOffset = 0xAA;
    static constexpr uint16_t kHeaderSeg = 0x0070;  // the first of the OS's device headers
    static constexpr uint32_t kTicksPerSecond = 60;
    static constexpr uint16_t kPtblSeg = 0x0090;
    static constexpr uint32_t kPtblEntries = 0x110;  // the first megabyte and the HMA

    // os: the scenario's "os" object, every default of its schema filled in
    // (schema::completed, simpc/scenario.h): the OS holds none of its own.
    MultiuserOs(Machine& m, const nlohmann::json& os);
    // The system of a replayed capture: SYSDAT and the device chain are the
    // capture's (in memory already, not written here); the SYSDAT query
    // answers sysdat_seg, the page table lies at ptbl_seg (0: none) and the
    // version probe answers probe_ax.
    struct Replayed {
        uint16_t sysdat_seg, ptbl_seg, probe_ax;
    };
    MultiuserOs(Machine& m, const Replayed& r);

    void start(Simulation& sim) override;

    const std::string& name() const { return name_; }
    uint16_t sysdat_segment() const { return sysdat_seg_; }
    // Links a device header that a driver has written at seg:off into the
    // chain after NUL and after the drivers linked before it (the first one
    // linked is the first one reached after NUL).  Called from the drivers'
    // start(), which runs after the OS's.  With an empty chain it does nothing.
    void link_device(uint16_t seg, uint16_t off);

    // The device chain as it stands in memory, from devhead: (segment,
    // offset) of each header, at most 256.
    std::vector<std::pair<uint16_t, uint16_t>> chain() const;

    // Page-table refresh calls (INT E0h CL=FDh) so far; and what each one
    // does beyond the trace (the page-table mechanics hook in here).
    int page_table_refreshes() const { return refreshes_; }
    std::function<void()> on_page_table_refresh;
    // The entries in effect (as of the last refresh call).
    const std::vector<uint32_t>& page_table_in_effect() const { return applied_; }

private:
    void int21();
    void inte0();
    void write_chain();
    void refresh_page_table();
    std::vector<uint32_t> applied_;

    Machine& m_;
    uint16_t sysdat_seg_ = kSysdatSeg, ptbl_seg_ = kPtblSeg, probe_ax_ = 0x1432;
    bool replayed_ = false;
    std::string name_;
    bool empty_chain_ = false;
    std::string chain_fault_;  // "self" or "garbage": a chain that never ends at FFFFh
    Machine::Handler dos_int21_;
    uint32_t last_linked_ = 0;  // linear address of the header new drivers follow
    int refreshes_ = 0;
    bool started_ = false;
};

}  // namespace simpc
