#include "simpc/machine/os.h"

#include <stdexcept>


namespace simpc {

namespace {

struct Header {
    const char* name;  // 8 bytes, blank-padded; a block device's first byte is its unit count
    uint16_t attribute;
};

// The OS's own devices in chain order, as a multiuser system of this kind
// links them: character devices (bit 15), NUL and the console flagged as
// such, the clock device, and one block device of three units.
constexpr Header kHeaders[] = {
    {"NUL     ", 0x8004}, {"CON     ", 0x8013}, {"AUX     ", 0x8000}, {"PRN     ", 0xA0C0},
    {"CLOCK$  ", 0x8008}, {"COM1    ", 0x8000}, {"LPT1    ", 0xA0C0}, {"LPT2    ", 0xA0C0},
    {"LPT3    ", 0xA0C0}, {"COM2    ", 0x8000}, {"\x03      ", 0x0842},
};
constexpr uint16_t kHeaderParas = 2;       // one header every 32 bytes
constexpr uint16_t kChainEnd = 0xFFFF;     // segment (and offset) that ends the chain

}  // namespace

MultiuserOs::MultiuserOs(Machine& m, const nlohmann::json& os) : m_(m)
{
    // As the schema checked it: chain_fault "self" or "garbage" (none: a
    // sound chain).
    name_ = os["name"].get<std::string>();
    empty_chain_ = os["empty_chain"].get<bool>();
    if (os.contains("chain_fault")) chain_fault_ = os["chain_fault"].get<std::string>();
    m_.on_interrupt(0xE0, [this] { inte0(); });
}

MultiuserOs::MultiuserOs(Machine& m, const Replayed& r)
    : m_(m), sysdat_seg_(r.sysdat_seg), ptbl_seg_(r.ptbl_seg), probe_ax_(r.probe_ax), replayed_(true)
{
    name_ = "REAL/32 or MDOS, a capture replayed";  // the system a capture names
    m_.on_interrupt(0xE0, [this] { inte0(); });
}

void MultiuserOs::start(Simulation&)
{
    // DOS is in place by now: the version probe is answered before it.
    dos_int21_ = m_.interrupt_handler(0x21);
    m_.on_interrupt(0x21, [this] { int21(); });
    if (!replayed_) write_chain();
    applied_.resize(kPtblEntries);
    for (uint32_t n = 0; n < kPtblEntries; ++n) {
        applied_[n] = n << 12 | 7u;
        if (ptbl_seg_) m_.write32(linear(ptbl_seg_, 0) + 4 * n, applied_[n]);
    }
    started_ = true;
    if (replayed_) {
        m_.trace([&] { return "OS: " + name_ + ", SYSDAT at " + hex16(sysdat_seg_) + ":0000" +
                 (ptbl_seg_ ? ", page table at " + hex16(ptbl_seg_) + ":0000" : std::string()); });
        return;
    }
    m_.trace([&] { return "OS: " + name_ + ", SYSDAT at " + hex16(kSysdatSeg) + ":0000, " +
             (empty_chain_ ? std::string("empty device chain") :
                             std::to_string(std::size(kHeaders)) + " device headers from " + hex16(kHeaderSeg) + ":0000"); });
}

void MultiuserOs::write_chain()
{
    uint32_t sysdat = linear(kSysdatSeg, 0);
    std::vector<uint8_t> zero(kSysdatSize, 0);
    m_.write(sysdat, zero.data(), zero.size());
    if (empty_chain_) {
        // Only the segment word ends a chain; the offset word is left 0 so
        // that a walk testing the whole pointer shows.
        m_.write16(sysdat + kDevheadOffset, 0x0000);
        m_.write16(sysdat + kDevheadOffset + 2, kChainEnd);
        return;
    }
    m_.write16(sysdat + kDevheadOffset, 0x0000);
    m_.write16(sysdat + kDevheadOffset + 2, kHeaderSeg);
    const size_t n = std::size(kHeaders);
    for (size_t i = 0; i < n; ++i) {
        uint16_t seg = uint16_t(kHeaderSeg + i * kHeaderParas);
        uint32_t at = linear(seg, 0);
        bool last = i + 1 == n;
        m_.write16(at + 0, last ? kChainEnd : 0x0000);
        m_.write16(at + 2, last ? kChainEnd : uint16_t(seg + kHeaderParas));
        m_.write16(at + 4, kHeaders[i].attribute);
        m_.write16(at + 6, 0x0012);  // strategy and interrupt entries just past the header
        m_.write16(at + 8, 0x0018);
        m_.write(at + 10, kHeaders[i].name, 8);
    }
    last_linked_ = linear(kHeaderSeg, 0);  // NUL
    // A broken chain: the first header (NUL) links to itself, or into
    // memory that holds random bytes (9000:0000 on, 64 KB).
    if (chain_fault_ == "self") {
        m_.write16(last_linked_, 0x0000);
        m_.write16(last_linked_ + 2, kHeaderSeg);
    } else if (chain_fault_ == "garbage") {
        std::vector<uint8_t> junk(0x10000);
        uint32_t x = 0x2545F491u;
        for (auto& b : junk) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = uint8_t(x);
        }
        m_.write(0x90000, junk.data(), junk.size());
        m_.write16(last_linked_, 0x0000);
        m_.write16(last_linked_ + 2, 0x9000);
    }
}

void MultiuserOs::link_device(uint16_t seg, uint16_t off)
{
    if (!started_) throw std::runtime_error("a driver linked itself before the OS was started");
    if (empty_chain_ || !chain_fault_.empty()) {
        m_.trace([&] { return "OS: device " + hex16(seg) + ":" + hex16(off) + " not linked (" +
                 (empty_chain_ ? "empty" : "broken") + " device chain)"; });
        return;
    }
    uint32_t at = linear(seg, off);
    m_.write16(at + 0, m_.read16(last_linked_));
    m_.write16(at + 2, m_.read16(last_linked_ + 2));
    m_.write16(last_linked_, off);
    m_.write16(last_linked_ + 2, seg);
    last_linked_ = at;
    m_.trace([&] { return "OS: device \"" + m_.read_asciiz(at + 10, 8) + "\" linked at " + hex16(seg) + ":" + hex16(off); });
}

// Entries that changed since the last refresh take effect: their pages show
// the frames they name from now on.
void MultiuserOs::refresh_page_table()
{
    if (!ptbl_seg_) return;
    uint32_t at = linear(ptbl_seg_, 0);
    for (uint32_t n = 0; n < kPtblEntries; ++n) {
        uint32_t e = m_.read32(at + 4 * n);
        if (e == applied_[n]) continue;
        bool ok = m_.map_page(n << 12, e & ~0xFFFu);
        m_.trace([&] { return "OS: page " + hex8(n >> 8) + hex8(n) + "h now shows frame " + hex8(e >> 24) + hex8(e >> 16) +
                 hex16(e & ~0xFFFu) + "h" + (ok ? "" : " (not remapped: not RAM of the task)"); });
        applied_[n] = e;
    }
}

std::vector<std::pair<uint16_t, uint16_t>> MultiuserOs::chain() const
{
    std::vector<std::pair<uint16_t, uint16_t>> v;
    uint32_t p = linear(sysdat_seg_, kDevheadOffset);
    uint16_t off = m_.read16(p), seg = m_.read16(p + 2);
    while (seg != kChainEnd && v.size() < 256) {
        v.emplace_back(seg, off);
        uint32_t at = linear(seg, off);
        off = m_.read16(at);
        seg = m_.read16(at + 2);
    }
    return v;
}

void MultiuserOs::int21()
{
    if (m_.reg(R::AX) == 0x4451) {
        m_.set_reg(R::AX, probe_ax_);  // the system's version word; the callers look at the carry alone
        m_.set_cf(false);
        m_.trace([&] { return "INT 21h AX=4451 version probe -> " + name_ + " (CF=0)"; });
        return;
    }
    if (dos_int21_) dos_int21_();
    else m_.stop("INT 21h without DOS");
}

void MultiuserOs::inte0()
{
    uint8_t cl = m_.reg8(R8::CL);
    switch (cl) {
    case 0x9A:
        m_.set_reg(R::ES, sysdat_seg_);
        m_.trace([&] { return "INT E0h CL=9A SYSDAT -> ES=" + hex16(sysdat_seg_); });
        return;
    case 0x8D: {
        uint16_t ticks = m_.reg(R::DX);
        m_.trace([&] { return "INT E0h CL=8D tick delay " + std::to_string(ticks); });
        m_.wait_ns(uint64_t(ticks) * 1'000'000'000ull / kTicksPerSecond);
        return;
    }
    case 0xFD:
        ++refreshes_;
        m_.trace([&] { return std::string("INT E0h CL=FD page-table refresh") +
                 (m_.interrupts_enabled() ? " (interrupts enabled)" : " (interrupts disabled)"); });
        refresh_page_table();
        if (on_page_table_refresh) on_page_table_refresh();
        return;
    default:
        m_.stop("unimplemented OS function INT E0h CL=" + hex8(cl) + "h (AX=" + hex16(m_.reg(R::AX)) +
                " DX=" + hex16(m_.reg(R::DX)) + ")");
        return;
    }
}

}  // namespace simpc
