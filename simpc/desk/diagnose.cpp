// The diagnosis's model read from a capture: each driver's records at each
// capture, decoded at the offsets of the simulated devices' layouts; the
// rules (simpc/desk/diagnose_rules.cpp) then run on the model alone.
#include "simpc/desk/diagnose.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "simpc/capture/capture.h"
#include "simpc/devices/dovik.h"
#include "simpc/devices/veldrane.h"
#include "simpc/desk/diagnose_rules.h"
#include "simpc/machine/hex.h"
#include "simpc/machine/machine.h"

namespace simpc {

namespace {

using D = DovikDriver;
using V = VeldraneDriver;
// The readers below bound their loops by the driver's constants, in_inside and out_inside by the
// model's, and the capture format has its own; a difference stops the build here instead of
// misplacing reads.
static_assert(DovikPortState::kWindowBytes == D::kWindowBytes, "the model's window is the driver's");
static_assert(capture_format::kMaxDovikPorts == D::kMaxPorts, "the capture's Dovik ports are the driver's");
static_assert(capture_format::kMaxVeldranePorts == V::kTablePorts, "the capture's Veldrane ports are the driver's");
static_assert(std::string_view(capture_format::kDovikName) == D::kDeviceName, "the Dovik driver's name");
static_assert(std::string_view(capture_format::kVeldraneName) == V::kDeviceName, "the Veldrane driver's name");

// The memory of one capture, read byte by byte: nullopt where the capture
// holds none.
class StepMemory {
public:
    explicit StepMemory(const CaptureStep& s) : s_(s) {}
    std::optional<uint8_t> byte(uint8_t space, uint64_t a) const
    {
        // Reads mostly run through neighbouring addresses, so the block that matched last is tried
        // before the search. The test a >= address must come first: the subtraction is unsigned
        // and would wrap for a lower address. The kept pointer goes into s_.blocks, so the step
        // must stay unchanged while this object is in use.
        if (last_ && last_->space == space && a >= last_->address && a - last_->address < last_->bytes.size())
            return last_->bytes[a - last_->address];
        for (const CaptureBlock& b : s_.blocks)
            if (b.space == space && a >= b.address && a - b.address < b.bytes.size()) {
                last_ = &b;
                return b.bytes[a - b.address];
            }
        return std::nullopt;
    }
    // Low byte first: 34h at a and 12h at a + 1 give 1234h. The two bytes may come from different
    // blocks, but if either is absent there is no word, never half of one.
    std::optional<uint16_t> word(uint8_t space, uint64_t a) const
    {
        auto lo = byte(space, a), hi = byte(space, a + 1);
        if (!lo || !hi) return std::nullopt;
        return uint16_t(*lo | *hi << 8);
    }
    std::optional<uint32_t> dword(uint8_t space, uint64_t a) const
    {
        auto lo = word(space, a), hi = word(space, a + 2);
        if (!lo || !hi) return std::nullopt;
        return uint32_t(*lo) | uint32_t(*hi) << 16;
    }

private:
    const CaptureStep& s_;
    mutable const CaptureBlock* last_ = nullptr;
};

// A Dovik driver's records in one capture: the driver data in low memory,
// the board window record and message in the view at window_seg (for a
// board at or above 1 MB the view shows the board's first page, where the
// format keeps them); a capture that holds the board's own pages (space 1)
// but not the view is read through the driver's board_entries.
struct DovikMemory {
    const StepMemory& m;
    uint64_t data, view;
    bool above;
    std::optional<uint8_t> data_byte(uint16_t off) const { return m.byte(capture::kSpaceLow, data + off); }
    // The view is tried first. Failing that, and only for a board with a nonzero address, the
    // offset picks a 4 KB page: for off 2345h the dword at kBoardEntries + 8 (entry 2) gives the
    // page, its low 12 bits are masked off, and 345h is added.
    std::optional<uint8_t> window_byte(uint16_t off) const
    {
        if (auto b = m.byte(capture::kSpaceLow, view + off)) return b;
        if (!above) return std::nullopt;
        auto e = m.dword(capture::kSpaceLow, data + D::kBoardEntries + 4u * (off >> 12));
        if (!e) return std::nullopt;
        return m.byte(capture::kSpaceBoard, (*e & ~0xFFFu) + (off & 0xFFFu));
    }
    std::optional<uint16_t> window_word_at(uint16_t off) const
    {
        auto lo = window_byte(off), hi = window_byte(uint16_t(off + 1));
        if (!lo || !hi) return std::nullopt;
        return uint16_t(*lo | *hi << 8);
    }
};

// Fills state from one capture. Without the port count nothing else is read and state.read stays
// false, which makes diagnose() drop the state.
void read_dovik(const CaptureDriver& cd, const StepMemory& m, DriverState& state)
{
    DovikMemory records{m, linear(cd.header.seg, cd.header.off), uint64_t(cd.window_seg) * 16, cd.board != 0};
    auto n = records.data_byte(D::kNports);
    state.read = n.has_value();
    if (!state.read) return;
    state.nports = *n;
    state.master_lock = records.data_byte(D::kMasterLock).value_or(0);
    // The text ends at a NUL, at a byte the capture lacks, or where the field at kRhPtr begins, so
    // an unterminated date cannot run into the next field.
    for (uint16_t i = 0; i < D::kRhPtr - D::kDate; ++i) {
        auto c = records.data_byte(uint16_t(D::kDate + i));
        if (!c || !*c) break;
        state.date += char(*c);
    }
    state.window = true;
    // One missing word clears state.window for the whole driver, the ports' ring words further
    // down included, and itself reads as 0. The flag therefore has its final value only after the
    // port loop.
    auto window_word = [&](uint16_t off) {
        auto w = records.window_word_at(off);
        if (!w) state.window = false;
        return w.value_or(0);
    };
    for (int i = 0; i < 4; ++i) {
        state.master_in[i] = window_word(uint16_t(D::kMasterInput + 2 * i));
        state.master_out[i] = window_word(uint16_t(D::kMasterOutput + 2 * i));
    }
    state.message_at = D::kMessage;
    state.has_message = records.window_byte(D::kMessage).has_value();
    // The counter is 32 bits wide because kWindowBytes is 10000h: a 16-bit one would wrap to 0 and
    // never reach the limit. message_ends stays false when the bytes run out before a NUL, which
    // tells a cut message from a complete one.
    for (uint32_t off = D::kMessage; off < D::kWindowBytes; ++off) {
        auto c = records.window_byte(uint16_t(off));
        if (!c) break;
        if (!*c) {
            state.message_ends = true;
            break;
        }
        state.message += char(*c);
    }
    // The larger of the sample count and the driver's own count, held to the table size so that a
    // damaged nports cannot lead past the tables. With nports 4 and 6 samples, 6 ports are made if
    // the table has that many.
    size_t ports = std::min<size_t>(D::kMaxPorts, std::max<size_t>(cd.samples.size(), std::min<int>(state.nports, D::kMaxPorts)));
    state.dovik.resize(ports);
    for (size_t p = 0; p < ports; ++p) {
        DovikPortState& ps = state.dovik[p];
        // Each port has 16 bytes in the channel table: input start and size at +0 and +2, output
        // start and size at +8 and +10. Port index 2 thus starts at kChannels + 32.
        uint16_t q = uint16_t(D::kChannels + 16 * p);
        ps.in_start = window_word(q);
        ps.in_size = window_word(uint16_t(q + 2));
        ps.out_start = window_word(uint16_t(q + 8));
        ps.out_size = window_word(uint16_t(q + 10));
        ps.vs = records.data_byte(uint16_t(D::kMuVs + p)).value_or(0);
        ps.prot = records.data_byte(uint16_t(D::kMuProt + p)).value_or(0);
        ps.baud = records.data_byte(uint16_t(D::kMuBaud + p)).value_or(0);
        ps.word = records.data_byte(uint16_t(D::kMuWord + p)).value_or(0);
        if (p < cd.samples.size()) {
            ps.sampled = true;
            const DovikSample& x = cd.samples[p];
            // Filled by position, so this order must follow the members of port_sample.
            ps.s = {x.in_head, x.in_tail, x.out_head, x.out_tail, x.in_last, x.in_wait, x.out_last, x.out_wait};
        }
        if (cd.has_traffic && p < cd.traffic.size()) {
            ps.has_traffic = true;
            std::copy(std::begin(cd.traffic[p].input), std::end(cd.traffic[p].input), ps.input.begin());
        }
        // When the line states were not asked for, line_result keeps its -1, which differs from
        // any port that was asked and answered.
        if (cd.has_lines && p < cd.lines.size()) {
            ps.line_result = cd.lines[p].result;
            ps.line_bits = cd.lines[p].bits;
        }
    }
}

// Both the port count and the word at kMoreData are required, since everything kept per port is
// found through that word.
void read_veldrane(const CaptureDriver& cd, const StepMemory& m, DriverState& state)
{
    uint64_t header = linear(cd.header.seg, cd.header.off);
    auto n = m.byte(capture::kSpaceLow, header + V::kNports);
    auto more = m.word(capture::kSpaceLow, header + V::kMoreData);
    state.read = n && more;
    if (!state.read) return;
    state.nports = *n;
    for (uint16_t i = 0; i < V::kRhPtr - V::kRevision; ++i) {
        auto c = m.byte(capture::kSpaceLow, header + V::kRevision + i);
        if (!c || !*c) break;
        state.date += char(*c);
    }
    // The offset read from the header lies in the driver's own segment. The first word at that
    // place is again an offset in the same segment, to the settings table; the port entries follow
    // at kPortsAt.
    uint64_t counters = linear(cd.header.seg, *more);
    auto extra = m.word(capture::kSpaceLow, counters);
    size_t ports = std::min<size_t>(V::kTablePorts, std::max<size_t>(state.nports, cd.diag.size()));
    state.veldrane.resize(ports);
    for (size_t p = 0; p < ports; ++p) {
        VeldranePortState& ps = state.veldrane[p];
        uint64_t e = counters + V::kPortsAt + V::kPortBytes * uint64_t(p);
        auto space = m.word(capture::kSpaceLow, e + V::kTransmitSpace), tx = m.word(capture::kSpaceLow, e + V::kTransmitCounter),
             rx = m.word(capture::kSpaceLow, e + V::kReceiveCounter);
        auto tc = m.byte(capture::kSpaceLow, e + V::kTChar), rc = m.byte(capture::kSpaceLow, e + V::kRChar);
        std::optional<uint8_t> prot;
        if (extra) prot = m.byte(capture::kSpaceLow, linear(cd.header.seg, *extra) + V::kSettingBytes * uint64_t(p) + V::kPProt);
        // Decided by the three counter words alone. The characters and the protocol have no flag
        // of their own and read as 0 when the capture lacks them.
        ps.read = space && tx && rx;
        ps.space = space.value_or(0);
        ps.tx_count = tx.value_or(0);
        ps.rx_count = rx.value_or(0);
        ps.t_char = tc.value_or(0);
        ps.r_char = rc.value_or(0);
        ps.prot = prot.value_or(0);
        if (cd.has_diag && p < cd.diag.size()) {
            ps.diag_asked = true;
            ps.diag_result = cd.diag[p].result;
            std::copy(std::begin(cd.diag[p].bytes), std::end(cd.diag[p].bytes), ps.diag.begin());
        }
        if (cd.has_msr && p < cd.msr.size()) ps.msr = cd.msr[p];
    }
}

std::string secs(double s)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", s);
    return b;
}

}  // namespace

// (A ring of size 0 has no position inside it.)
bool DovikPortState::in_inside() const
{
    // The sum is made in 32 bits: start F000h with size 2000h gives 11000h and is refused, where
    // 16 bits would wrap to 1000h and pass. A ring ending exactly at 10000h is accepted.
    return uint32_t(in_start) + in_size <= kWindowBytes && s.in_head < in_size && s.in_tail < in_size;
}

bool DovikPortState::out_inside() const
{
    return uint32_t(out_start) + out_size <= kWindowBytes && s.out_head < out_size && s.out_tail < out_size;
}

uint32_t DovikPortState::in_fill() const
{
    if (!in_inside()) return 0;
    // The size is added before the subtraction so that a wrapped ring does not go below zero: head
    // 1000, tail 95, size 1024 gives 119. Equal head and tail count as empty, so the result is at
    // most size - 1. in_inside() has already ruled out a division by zero.
    return (uint32_t(s.in_tail) + in_size - s.in_head) % in_size;
}

uint32_t DovikPortState::out_fill() const
{
    if (!out_inside()) return 0;
    return (uint32_t(s.out_tail) + out_size - s.out_head) % out_size;
}

std::string DriverView::name() const
{
    return std::string(kind == capture::kDovik ? "Dovik" : "Veldrane") + " driver at " + hex(seg) + ":" + hex(off);
}

size_t DriverView::ports() const
{
    size_t p = 0;
    for (const DriverState& s : captures) p = std::max(p, kind == capture::kDovik ? s.dovik.size() : s.veldrane.size());
    return p;
}

// The index is not checked and must be below chain.size(). A NUL becomes a '.', so only real
// blanks are trimmed: 41h 42h 00h 20h gives "AB.".
std::string SiteState::header_name(size_t i) const
{
    std::string nm;
    for (size_t k = capture_format::kHeaderName; k < capture_format::kHeaderName + capture_format::kHeaderNameBytes; ++k) {
        uint8_t b = chain[i].header[k];
        nm += b >= 0x20 && b < 0x7F ? char(b) : '.';
    }
    while (!nm.empty() && nm.back() == ' ') nm.pop_back();
    return nm;
}

size_t Diagnosis::count(Finding::Severity s) const
{
    return size_t(std::count_if(findings.begin(), findings.end(), [s](const Finding& f) { return f.severity == s; }));
}

Diagnosis::Verdict Diagnosis::verdict() const
{
    // A single warning is enough for kWrong; notes alone, or a rule that could not apply, lead to
    // kUnsure.
    if (count(Finding::kFault) || count(Finding::kWarning)) return kWrong;
    return findings.empty() && not_applied.empty() ? kClean : kUnsure;
}

std::string Diagnosis::system() const
{
    if (!site.has_os) return "not in the capture";
    std::string dos = "DOS " + std::to_string(site.dos_version & 0xFF) + "." + hex(site.dos_version >> 8, 2);
    if (site.multiuser) return "IMS REAL/32 or MDOS (version word " + hex(site.probe_ax) + "h), " + dos;
    return "plain " + dos + " (not the multiuser system)";
}

std::string Diagnosis::when(size_t n) const
{
    // n counts from 0 and the text from 1; an n past the end shows 0.0 s instead of reading
    // outside the vector.
    return "capture " + std::to_string(n + 1) + " (" + secs(n < seconds.size() ? seconds[n] : 0) + ")";
}

std::string Diagnosis::clock(size_t n) const
{
    // A year of 0 marks a capture without a recorded time.
    if (!capture || n >= capture->steps.size() || !capture->steps[n].year) return "";
    const CaptureStep& s = capture->steps[n];
    char b[48];
    std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%02u", s.year, s.month, s.day, s.hour, s.minute, s.second,
                  s.hundredths);
    return b;
}

std::string Diagnosis::place(const Finding& f) const
{
    if (f.driver < 0) return "site";
    std::string s = drivers[size_t(f.driver)].name();
    if (f.port >= 0) s += ", port " + std::to_string(f.port);
    return s;
}

std::string Diagnosis::place(const FindingGroup& g) const
{
    // The group must not be empty. Its first member stands for all of them, as they share one
    // driver.
    const Finding& f = findings[g.members.front()];
    if (g.members.size() == 1 || f.driver < 0) return place(f);
    std::string s = drivers[size_t(f.driver)].name() + ", ports ";
    for (size_t i = 0; i < g.members.size();) {
        // i to j is one run of consecutive ports, which relies on the members being in ascending
        // order. Ports 3, 5, 6, 7 become "3, 5 to 7", while a run of just two, such as 5 and 6, is
        // written "5, 6".
        size_t j = i;
        while (j + 1 < g.members.size() && findings[g.members[j + 1]].port == findings[g.members[j]].port + 1) ++j;
        s += (i ? ", " : "") + std::to_string(findings[g.members[i]].port);
        if (j > i) s += (j == i + 1 ? ", " : " to ") + std::to_string(findings[g.members[j]].port);
        i = j + 1;
    }
    return s;
}

Diagnosis diagnose(const Capture& c)
{
    Diagnosis dg;
    dg.capture = &c;
    SiteState& site = dg.site;
    site.name = c.name;
    site.captures = c.steps.size();
    site.flags = c.flags;
    site.count = c.count;
    site.interval = c.interval;
    site.stopped_early = c.end_status == 1;
    site.has_os = c.has_os;
    site.multiuser = c.multiuser;
    site.probe_ax = c.probe_ax;
    site.dos_version = c.dos_version;
    site.has_chain = c.has_chain;
    site.chain_end = c.chain_end;
    site.chain = c.chain;
    for (const SiteDamage& x : c.damage)
        site.damage.push_back({x.capture == SiteDamage::kWholeFile ? -1 : int(x.capture), x.what});
    for (size_t i = 0; i < c.steps.size(); ++i) dg.seconds.push_back(capture_seconds(c, i));
    for (size_t i = 0; i < c.steps.size(); ++i) {
        StepMemory m(c.steps[i]);
        for (const CaptureDriver& cd : c.steps[i].drivers) {
            // A driver is recognised across captures by its kind and address together. New ones
            // are appended, so drivers stand in the order they were first seen and an index into
            // the list stays valid.
            auto it = std::find_if(dg.drivers.begin(), dg.drivers.end(), [&](const DriverView& v) {
                return v.kind == cd.kind && v.seg == cd.header.seg && v.off == cd.header.off;
            });
            if (it == dg.drivers.end()) {
                dg.drivers.push_back({cd.kind, cd.header.seg, cd.header.off, {}});
                // push_back may move the elements and leaves the old iterator invalid, so it is
                // taken anew.
                it = dg.drivers.end() - 1;
            }
            DriverState state;
            state.capture = i;
            // Points into the caller's capture, so its steps and their driver lists must not be
            // altered while the diagnosis is in use.
            state.d = &cd;
            if (cd.kind == capture::kDovik) read_dovik(cd, m, state);
            else read_veldrane(cd, m, state);
            // A state that could not be read is left out, though its driver stays listed.
            // Positions in captures can therefore differ from capture numbers; state.capture holds
            // the real one.
            if (state.read) it->captures.push_back(std::move(state));
        }
    }
    // Comes last because the rules work on the finished model: site, seconds and every driver's
    // states have to be in place.
    apply_rules(dg);
    return dg;
}

}  // namespace simpc
