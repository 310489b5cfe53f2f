/*
 * Turns a parsed capture into findings about the machine, its drivers and their ports. diagnose
 * copies the site's facts, decodes each driver's bytes capture by capture into DriverState
 * records, and gathers the records of one driver, in capture order, in a DriverView. The rule
 * functions then compare these records over time and report through one Emitter, whose list is
 * sorted into the result. Times and records must be complete and the unreadable records dropped
 * before the rules run, because the rules take the last record and index the rest freely. The
 * resulting Diagnosis points into the capture it was made from, so that capture has to outlive it.
 */
#include "simpc/diagnose.h"
#include "simpc/capture.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "simpc/devices/dovik.h"
#include "simpc/hex.h"
#include "simpc/devices/veldrane.h"
#include "simpc/machine/machine.h"

namespace simpc {

namespace {

using D = DovikDriver;
using V = VeldraneDriver;

std::string secs(double s)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", s);
    return b;
}

// The memory of one capture, read byte by byte: nullopt where the capture
// holds none.
class StepMemory {
public:
    // Keeps a reference to the step, not a copy, so the step must outlive this object and its
    // blocks must stay unchanged while last_ points at one of them.
    explicit StepMemory(const CaptureStep& s) : s_(s) {}
    // Tries the block that served the previous read first, since the decoders read runs of
    // neighbouring addresses, and otherwise searches the blocks in order; where blocks overlap,
    // the first match in that search gives the byte.
    std::optional<uint8_t> byte(uint8_t space, uint32_t a) const
    {
        // The test a >= address has to come before the subtraction, which is unsigned and would
        // wrap to a large number for a lower address. With 16 bytes at 1000h, address 100Fh gives
        // 15 and is inside; 1010h gives 16 and is not.
        if (last_ && last_->space == space && a >= last_->address && a - last_->address < last_->bytes.size())
            return last_->bytes[a - last_->address];
        for (const CaptureBlock& b : s_.blocks)
            if (b.space == space && a >= b.address && a - b.address < b.bytes.size()) {
                last_ = &b;
                return b.bytes[a - b.address];
            }
        return std::nullopt;
    }
    std::optional<uint16_t> word(uint8_t space, uint32_t a) const
    {
        // Low byte first: 34h at a and 12h at a + 1 give 1234h. The two bytes are looked up
        // separately, so a word may straddle two blocks; if either is absent there is no value,
        // rather than half of one.
        auto lo = byte(space, a), hi = byte(space, a + 1);
        if (!lo || !hi) return std::nullopt;
        return uint16_t(*lo | *hi << 8);
    }
    std::optional<uint32_t> dword(uint8_t space, uint32_t a) const
    {
        // Low word first, and again nothing unless all four bytes are held.
        auto lo = word(space, a), hi = word(space, a + 2);
        if (!lo || !hi) return std::nullopt;
        return uint32_t(*lo) | uint32_t(*hi) << 16;
    }

private:
    const CaptureStep& s_;
    mutable const CaptureBlock* last_ = nullptr;
};

// A Dovik driver's records in one capture: the driver data in low memory,
// the board window below 1 MB or, above it, in the board's own pages that
// the driver's board_entries name.
struct DovikMemory {
    // A reference to the step's reader; read_dovik builds this object on its stack and drops it
    // before the reader goes away.
    const StepMemory& m;
    uint32_t data;
    bool above;
    uint16_t window_seg;
    std::optional<uint8_t> d8(uint16_t off) const { return m.byte(0, data + off); }
    // Reads the board's window at a 16-bit offset. Space 0 serves the window below 1 MB, space 1
    // the board's pages above it.
    std::optional<uint8_t> w8(uint16_t off) const
    {
        if (!above) return m.byte(0, linear(window_seg, 0) + off);
        // One 4-byte entry for each 4 KB of window: offset 2345h takes entry 2, 8 bytes into the
        // table, and then byte 345h of the page it names. The low 12 bits of an entry are no part
        // of the page address and are masked off.
        auto e = m.dword(0, data + D::kBoardEntries + 4u * (off >> 12));
        if (!e) return std::nullopt;
        return m.byte(1, (*e & ~0xFFFu) + (off & 0xFFFu));
    }
    // Unlike StepMemory::word this gives 0 when a byte is absent, so the caller cannot tell a
    // missing word from a zero one. A ring size that comes out as 0 makes in_fill and out_fill
    // report an empty queue.
    uint16_t w16(uint16_t off) const
    {
        auto lo = w8(off), hi = w8(uint16_t(off + 1));
        return lo && hi ? uint16_t(*lo | *hi << 8) : 0;
    }
};

// Decodes one capture of a Dovik driver into st. Without the port count the record stays unread
// and the rest of it is left untouched; diagnose removes such records before the rules see them.
void read_dovik(const CaptureDriver& cd, const StepMemory& m, DriverState& st)
{
    DovikMemory dm{m, linear(cd.seg, cd.off), cd.board != 0, cd.window_seg};
    auto n = dm.d8(D::kNports);
    st.read = n.has_value();
    if (!st.read) return;
    st.nports = *n;
    st.master_lock = dm.d8(D::kMasterLock).value_or(0);
    // At most 10 characters; a NUL or a byte the capture lacks ends the text sooner.
    for (int i = 0; i < 10; ++i) {
        auto c = dm.d8(uint16_t(D::kDate + i));
        if (!c || !*c) break;
        st.date += char(*c);
    }
    // Four words each way. The board rule below uses master_out[2] as the head and master_out[3]
    // as the tail of the output queue.
    for (int i = 0; i < 4; ++i) {
        st.master_in[i] = dm.w16(uint16_t(D::kMasterInput + 2 * i));
        st.master_out[i] = dm.w16(uint16_t(D::kMasterOutput + 2 * i));
    }
    // Kept apart from the text so that the message rule can tell a window missing from the capture
    // from a message that is empty.
    st.has_message = dm.w8(D::kMessage).has_value();
    // Collects up to the NUL. message_ends is set only there, so text cut off by a missing byte or
    // by the window's end can be told from a whole message.
    for (uint32_t off = D::kMessage; off < D::kWindowBytes; ++off) {
        auto c = dm.w8(uint16_t(off));
        if (!c) break;
        if (!*c) {
            st.message_ends = true;
            break;
        }
        st.message += char(*c);
    }
    // Takes the larger of the sample count and the driver's port count, never above kMaxPorts,
    // since the tables hold no more. A driver that reports 0 ports but was sampled on 8 still gets
    // 8 records (kMaxPorts allowing), while a wild count cannot make the loop read past the
    // tables.
    size_t ports = std::min<size_t>(D::kMaxPorts, std::max<size_t>(cd.samples.size(), std::min<int>(st.nports, D::kMaxPorts)));
    st.dovik.resize(ports);
    for (size_t p = 0; p < ports; ++p) {
        DovikPortState& ps = st.dovik[p];
        // Each port has a 16-byte entry in the window: port 3 starts 48 bytes into the table. The
        // input ring's start and size lie at 0 and 2, the output ring's at 8 and 10.
        uint16_t q = uint16_t(D::kChannels + 16 * p);
        ps.in_start = dm.w16(q);
        ps.in_size = dm.w16(uint16_t(q + 2));
        ps.out_start = dm.w16(uint16_t(q + 8));
        ps.out_size = dm.w16(uint16_t(q + 10));
        // These settings come from the driver's own data, one byte array for each setting indexed
        // by port, not from the board's window.
        ps.vs = dm.d8(uint16_t(D::kMuVs + p)).value_or(0);
        ps.prot = dm.d8(uint16_t(D::kMuProt + p)).value_or(0);
        ps.baud = dm.d8(uint16_t(D::kMuBaud + p)).value_or(0);
        ps.word = dm.d8(uint16_t(D::kMuWord + p)).value_or(0);
        // The queue pointers come from the samples taken with the capture, not from its memory
        // blocks. A port beyond the samples stays unsampled, and dovik_rules then passes over it
        // for this capture.
        if (p < cd.samples.size()) {
            ps.sampled = true;
            const DovikSample& x = cd.samples[p];
            // Filled by position, so this list must keep the order of the members of s.
            ps.s = {x.in_head, x.in_tail, x.out_head, x.out_tail, x.in_last, x.in_wait, x.out_last, x.out_wait};
        }
        if (cd.has_lines && p < cd.lines.size()) {
            ps.line_result = cd.lines[p].result;
            ps.line_bits = cd.lines[p].bits;
        }
    }
}

// Decodes one capture of a Veldrane driver. The port count and the word that locates the counters
// table are both required, because the port tables cannot be found without the latter.
void read_veldrane(const CaptureDriver& cd, const StepMemory& m, DriverState& st)
{
    uint32_t header = linear(cd.seg, cd.off);
    auto n = m.byte(0, header + V::kNports);
    auto more = m.word(0, header + V::kMoreData);
    st.read = n && more;
    if (!st.read) return;
    st.nports = *n;
    // Up to 10 characters from offset 18, which stops just short of the field at 28 (kRhPtr).
    for (int i = 0; i < 10; ++i) {
        auto c = m.byte(0, header + V::kRevision + uint32_t(i));
        if (!c || !*c) break;
        st.date += char(*c);
    }
    // The header holds an offset within the driver's segment, so the table's address is formed
    // with the segment and not relative to the header.
    uint32_t counters = linear(cd.seg, *more);
    // The first word of the counters table is the offset of the settings table; the port entries
    // begin after it, at 4.
    auto extra = m.word(0, counters);
    // At least as many ports as have diagnostic answers, at most the 64 the tables hold: a count
    // of 200 gives 64, a count of 0 with 8 answers gives 8.
    size_t ports = std::min<size_t>(V::kTablePorts, std::max<size_t>(st.nports, cd.diag.size()));
    st.veldrane.resize(ports);
    for (size_t p = 0; p < ports; ++p) {
        VeldranePortState& ps = st.veldrane[p];
        // Port 2's entry lies at 4 + 16 * 2 = 36 bytes into the counters table.
        uint32_t e = counters + V::kPortsAt + V::kPortBytes * uint32_t(p);
        auto space = m.word(0, e + V::kTransmitSpace), tx = m.word(0, e + V::kTransmitCounter),
             rx = m.word(0, e + V::kReceiveCounter);
        auto tc = m.byte(0, e + V::kTChar), rc = m.byte(0, e + V::kRChar);
        std::optional<uint8_t> prot;
        // Entries of 4 bytes with the protocol in byte 1: port 2's is 9 bytes into the settings
        // table. Without that table's offset the value falls back to 0.
        if (extra) prot = m.byte(0, linear(cd.seg, *extra) + V::kSettingBytes * uint32_t(p) + V::kPProt);
        // Only the three words that the transmit rules and the counts rest on decide whether the
        // port counts as read. A missing last character or protocol byte becomes 0 and does not
        // discard the port.
        ps.read = space && tx && rx;
        ps.space = space.value_or(0);
        ps.tx_count = tx.value_or(0);
        ps.rx_count = rx.value_or(0);
        ps.t_char = tc.value_or(0);
        ps.r_char = rc.value_or(0);
        ps.prot = prot.value_or(0);
        // diag_asked marks that an answer was recorded at all; blocked_reason needs both this and
        // a non-zero diag_result before it looks at the four bytes.
        if (cd.has_diag && p < cd.diag.size()) {
            ps.diag_asked = true;
            ps.diag_result = cd.diag[p].result;
            ps.diag = cd.diag[p].bytes;
        }
        if (cd.has_msr && p < cd.msr.size()) ps.msr = cd.msr[p];
    }
}

// The values index kRules and also rank the findings of equal severity in the final sort. A new
// rule must go at the same position in both lists; moving one changes the order of the output.
enum Rule {
    kNotMultiuser, kNoDriver, kTwoDrivers, kChainEnd, kPortCount, kPointerOutside, kLockHeld, kBoardSilent,
    kReaderWaits, kInputNotRead, kOutputNotSent, kCarrierDown, kHandshakeLine, kPortBlocked, kTransmitStuck,
    kLineDown, kLineChanges, kMessage,
};
// One row for each Rule, in the same order. Emitter::add takes only the name from here and the
// severity from its caller, so a change of severity has to be made here and at the call as well.
constexpr RuleInfo kRules[] = {
    {"not-multiuser", Finding::kFault, 0, Scope::site, "", ""},
    {"no-driver", Finding::kFault, 0, Scope::site, "", ""},
    {"two-drivers", Finding::kWarning, 0, Scope::site, "", ""},
    {"chain-end", Finding::kFault, 0, Scope::site, "", ""},
    {"port-count", Finding::kFault, 0, Scope::site, "", ""},
    {"pointer-outside", Finding::kFault, 0, Scope::dovik_port, "", ""},
    {"lock-held", Finding::kFault, kNeedsCaptures, Scope::dovik_driver, "", ""},
    {"board-silent", Finding::kFault, kNeedsLines, Scope::dovik_driver, "", ""},
    {"reader-waits", Finding::kFault, kNeedsCaptures, Scope::dovik_port, "", ""},
    {"input-not-read", Finding::kFault, kNeedsCaptures, Scope::dovik_port, "", ""},
    {"output-not-sent", Finding::kFault, kNeedsCaptures, Scope::dovik_port, "", ""},
    {"carrier-down", Finding::kFault, kNeedsLines, Scope::dovik_port, "", ""},
    {"handshake-line", Finding::kFault, kNeedsLines, Scope::dovik_port, "", ""},
    {"port-blocked", Finding::kFault, 0, Scope::veldrane_port, "", ""},
    {"transmit-stuck", Finding::kFault, kNeedsCaptures, Scope::veldrane_port, "", ""},
    {"line-down", Finding::kWarning, kNeedsLines, Scope::dovik_port, "", ""},
    {"line-changes", Finding::kWarning, kNeedsLines | kNeedsCaptures, Scope::dovik_port, "", ""},
    {"board-message", Finding::kWarning, 0, Scope::dovik_driver, "", ""},
};

// Collects the findings in the order the rules make them. The rule's number is kept beside each
// one because a Finding holds only the rule's name, and the sort needs the number.
struct Emitter {
    Diagnosis& dg;
    std::vector<std::pair<int, Finding>> all;
    // A driver or port of -1 means the finding concerns no single one. The returned reference is
    // for adding evidence at once: the next add may reallocate the vector and leave it dangling.
    Finding& add(Rule r, Finding::Severity sev, int driver, int port, std::string what, std::string check)
    {
        Finding f;
        f.severity = sev;
        f.rule = kRules[r].name;
        f.driver = driver;
        f.port = port;
        f.what = std::move(what);
        f.check = std::move(check);
        all.emplace_back(int(r), std::move(f));
        return all.back().second;
    }
};

// The longest run of captures (at least two) in which have(i) holds at each
// and same(i - 1, i) between each and the one before; {first, last}.
std::optional<std::pair<size_t, size_t>> longest_run(size_t n, const std::function<bool(size_t)>& have,
                                                     const std::function<bool(size_t, size_t)>& same)
{
    // A run that starts at from counts once i passes it, so one capture alone gives nothing. If
    // have holds at 0, 1, 3, 4 and 5 and same agrees throughout, {0, 1} is found first and then
    // replaced by {3, 5}.
    std::optional<std::pair<size_t, size_t>> best;
    size_t from = 0;
    bool in = false;
    for (size_t i = 0; i < n; ++i) {
        if (!have(i)) {
            in = false;
            continue;
        }
        // same is called only when have held at both i - 1 and i. The rules rely on this: their
        // same functions dereference st(a) and st(b), which are null where have fails.
        if (!in || !same(i - 1, i)) from = i;
        in = true;
        // The strict comparison keeps the earlier of two runs of equal length.
        if (i > from && (!best || i - from > best->second - best->first)) best = std::make_pair(from, i);
    }
    return best;
}

// Runs parallel to kLineBits; an index means the same signal in both.
const char* const kLineNames[] = {"CTS", "CD", "DSR"};
constexpr uint8_t kLineBits[] = {0x01, 0x04, 0x10};  // set: the signal is down
constexpr uint8_t kProtDtrDsr = 0x01, kProtRtsCts = 0x02, kProtXon = 0x04;

// Names all three signals whatever their state: 05h gives "CTS down, CD down, DSR up".
std::string lines_text(uint8_t bits)
{
    std::string s;
    for (int i = 0; i < 3; ++i) s += std::string(s.empty() ? "" : ", ") + kLineNames[i] + (bits & kLineBits[i] ? " down" : " up");
    return s;
}

const char* const kLineResults[] = {"replied", "\"Lock held by driver\"", "\"Board queue stalled\"",
                                    "\"No reply from board\""};

// "captures A to B (S s)": captures a to b of the driver's own list.
std::string captures_span(const Diagnosis& dg, const DriverView& v, size_t a, size_t b)
{
    // a and b index the driver's own records, which skip captures where the driver was absent or
    // unreadable. Each record's capture field leads back to the site-wide number, shown from 1,
    // and to its time.
    return "captures " + std::to_string(v.at[a].capture + 1) + " to " + std::to_string(v.at[b].capture + 1) + " (" +
           secs(dg.seconds[v.at[b].capture] - dg.seconds[v.at[a].capture]) + ")";
}

// The driver's port count at its last capture, against what its tables hold.
void port_count_rule(Emitter& em, int di, int tables)
{
    // back() needs at least one record; diagnose does not call the rules for a driver without any.
    const DriverState& last = em.dg.drivers[size_t(di)].at.back();
    // Zero is as wrong as too many: with tables of 64, a count of 64 passes, while 0 and 65 are
    // reported.
    if (last.nports != 0 && last.nports <= tables) return;
    em.add(kPortCount, Finding::kFault, di, -1,
           "the driver reports " + std::to_string(last.nports) + " ports; its tables hold 1 to " + std::to_string(tables),
           "the driver's configuration (its port count) and its version; the monitor shows the ports its tables hold")
        .evidence.push_back("nports " + std::to_string(last.nports) + " at " + em.dg.when(last.capture));
}

// Applies the driver-wide rules first, then the port rules one port at a time. Some port rules end
// the work on a port early, so their order decides which findings can appear together.
void dovik_rules(Emitter& em, int di)
{
    Diagnosis& dg = em.dg;
    const DriverView& v = dg.drivers[size_t(di)];
    const size_t n = v.at.size();
    auto when = [&](size_t i) { return dg.when(v.at[i].capture); };
    auto span = [&](size_t a, size_t b) { return captures_span(dg, v, a, b); };
    const DriverState& last = v.at.back();
    port_count_rule(em, di, D::kMaxPorts);

    // The master lock held across captures.
    if (auto run = longest_run(n, [&](size_t i) { return v.at[i].master_lock != 0; }, [](size_t, size_t) { return true; })) {
        // Any non-zero value continues the run, even when it differs between captures; the
        // evidence shows the value at the first one. A lock seen in a single capture is not
        // reported.
        auto& f = em.add(kLockHeld, Finding::kFault, di, -1,
                         "the driver holds its master lock across captures: no line-state request can be made",
                         "the driver is stuck with the lock taken: restart the driver (reboot the machine) and report its "
                         "version to the board's maker");
        f.evidence.push_back("master_lock " + hex(v.at[run->first].master_lock, 2) + "h at " + span(run->first, run->second));
    }
    // The board's side of the master queues.
    {
        // Three signs lead to one finding: ports without a reply, ports whose request was not
        // taken, and a queue that stands still. The evidence is gathered first, as the wording
        // depends on which of them occurred.
        std::vector<std::string> ev;
        int silent = 0, stalled = 0;
        for (size_t i = 0; i < n; ++i) {
            int no_reply = 0, not_taken = 0;
            for (const DovikPortState& p : v.at[i].dovik) {
                // Result 3 is a request without a reply, 2 one that the board's queue did not
                // take. Each comparison adds 0 or 1.
                no_reply += p.line_result == 3;
                not_taken += p.line_result == 2;
            }
            silent += no_reply;
            stalled += not_taken;
            if (no_reply || not_taken)
                ev.push_back(when(i) + ": " + (no_reply ? std::to_string(no_reply) + " ports \"No reply from board\"" : "") +
                             (no_reply && not_taken ? ", " : "") +
                             (not_taken ? std::to_string(not_taken) + " ports \"Board queue stalled\"" : ""));
        }
        // Requests are pending where head and tail differ, and the board is taken to be idle while
        // the head stays put. The tail may move on during the run, since new requests can still be
        // queued.
        auto pending = longest_run(
            n, [&](size_t i) { return v.at[i].master_out[2] != v.at[i].master_out[3]; },
            [&](size_t a, size_t b) { return v.at[a].master_out[2] == v.at[b].master_out[2]; });
        if (pending)
            ev.push_back("master output queue head " + hex(v.at[pending->first].master_out[2]) + ", tail " +
                         hex(v.at[pending->second].master_out[3]) + " at " + span(pending->first, pending->second) +
                         ": requests wait that the board does not take");
        // A request not taken outranks one not answered, so "does not answer" is used only when
        // missing replies are the sole sign. The sums run over all captures and are tested only
        // for being non-zero.
        if (silent || stalled || pending) {
            auto& f = em.add(kBoardSilent, Finding::kFault, di, -1,
                             std::string("the board ") + (stalled || pending ? "does not take" : "does not answer") +
                                 " the line-state request",
                             "the board's firmware has stopped (its message, its self-test): reload it or restart the "
                             "machine; if it comes back, the board");
            f.evidence.assign(ev.begin(), ev.end());
        }
    }
    // The board's message.
    if (!last.has_message || last.message.empty() || !last.message_ends ||
        std::any_of(last.message.begin(), last.message.end(), [](char c) {
            // Compared as unsigned: where char is signed, a byte such as 80h would be negative and
            // so not be caught by u >= 7Fh. Text here means 20h to 7Eh plus CR, LF and tab.
            auto u = uint8_t(c);
            return (u < 0x20 && u != '\r' && u != '\n' && u != '\t') || u >= 0x7F;
        })) {
        // Names the first failing test in order, from the most basic to the last, so a message
        // that is absent is not also called empty. Only the last capture is judged.
        std::string why = !last.has_message ? "not in the capture"
                          : last.message.empty() ? "empty"
                          : !last.message_ends   ? "without its end (no NUL in the board's window)"
                                                 : "not text (control or non-ASCII bytes)";
        em.add(kMessage, Finding::kWarning, di, -1, "the board's message is " + why,
               "the board's firmware did not start or its memory is overwritten: the firmware version, the board's "
               "memory address against other adapters")
            .evidence.push_back("message at window offset " + hex(D::kMessage) + ": " + std::to_string(last.message.size()) +
                                " bytes at " + when(n - 1));
    }

    // Captures of one driver can hold different numbers of ports, so the loop covers the largest
    // and st gives null where a capture has fewer.
    size_t ports = 0;
    for (const DriverState& s : v.at) ports = std::max(ports, s.dovik.size());
    for (size_t p = 0; p < ports; ++p) {
        // Findings carry the number shown to the user, while p remains the index into the tables.
        const int port = v.shown_port(p);
        auto st = [&](size_t i) -> const DovikPortState* {
            return p < v.at[i].dovik.size() && v.at[i].dovik[p].sampled ? &v.at[i].dovik[p] : nullptr;
        };
        // Pointers inside their rings.
        bool outside_told = false;
        // Reports the first capture with a bad pointer and stops, so a port gets this finding at
        // most once. Ports at or above the last port count are not judged.
        for (size_t i = 0; i < n && !outside_told; ++i) {
            const DovikPortState* s = st(i);
            if (!s || p >= last.nports) continue;
            std::string bad;
            // A size of 0 is tested first, since no pointer can lie inside such a ring. A pointer
            // equal to the size is outside too: a ring of 256 bytes has positions 0 to 255.
            if (!s->in_size || !s->out_size) bad = "a ring of size 0 (input " + std::to_string(s->in_size) + ", output " +
                                                  std::to_string(s->out_size) + ")";
            else if (s->s.in_head >= s->in_size || s->s.in_tail >= s->in_size)
                bad = "input head " + hex(s->s.in_head) + ", tail " + hex(s->s.in_tail) + " in a ring of " + std::to_string(s->in_size) + " bytes";
            else if (s->s.out_head >= s->out_size || s->s.out_tail >= s->out_size)
                bad = "output head " + hex(s->s.out_head) + ", tail " + hex(s->s.out_tail) + " in a ring of " + std::to_string(s->out_size) + " bytes";
            if (bad.empty()) continue;
            em.add(kPointerOutside, Finding::kFault, di, port, "a queue pointer lies outside its ring",
                   "the driver or the board has overwritten its queues: restart the machine; if it comes back, the "
                   "board's memory address against other adapters")
                .evidence.push_back(bad + " at " + when(i));
            outside_told = true;
        }
        // The remaining rules compare pointers and fills, which say nothing once a pointer has
        // left its ring, so the port is finished here.
        if (outside_told) continue;

        // Input that the system does not read.
        auto in_run = longest_run(
            n, [&](size_t i) { return st(i) && st(i)->in_fill() > 0; },
            [&](size_t a, size_t b) { return st(a)->s.in_head == st(b)->s.in_head; });
        // The run holds data in the ring at each capture while in_head, the host's reading
        // position, does not move. in_tail is free to move, because the board may go on adding
        // input to a queue that nobody empties.
        if (in_run) {
            const DovikPortState &a = *st(in_run->first), &b = *st(in_run->second);
            // A reader must be waiting at every capture of the run for the driver to be suspected;
            // one capture without a waiting reader makes it the application's case instead.
            bool waits = true;
            for (size_t i = in_run->first; i <= in_run->second; ++i) waits &= st(i)->s.in_wait != 0;
            std::string fill = std::to_string(b.in_fill()) + " of " + std::to_string(b.in_size) + " bytes";
            auto& f = waits ? em.add(kReaderWaits, Finding::kFault, di, port,
                                     "a reader waits in the driver while " + fill + " wait in the input queue",
                                     "the driver does not give the waiting reader its data: restart the application "
                                     "on the port; if it comes back, the driver's version")
                            : em.add(kInputNotRead, Finding::kFault, di, port,
                                     "input waits that the system does not read: " + fill + " in the input queue",
                                     "the application on this port: hung, stopped or not started (the user's "
                                     "session), or the port assigned to no one");
            f.evidence.push_back("host pointer " + hex(a.s.in_head) + " at " + span(in_run->first, in_run->second));
            // Equal pointers mean an empty ring, so it can hold one byte less than its size: at
            // 255 of 256 bytes it is full.
            f.evidence.push_back("board pointer " + hex(a.s.in_tail) + (a.s.in_tail == b.s.in_tail ? "" : " to " + hex(b.s.in_tail)) +
                                 "; " + fill + " waiting at " + when(in_run->second) +
                                 (b.in_fill() + 1 >= b.in_size ? " (the queue is full: further input is lost)" : ""));
            if (waits) f.evidence.push_back(std::string("Reader Waits: Yes at each of these captures"));
        }

        // Output that does not leave.
        auto out_run = longest_run(
            n, [&](size_t i) { return st(i) && st(i)->out_fill() > 0; },
            [&](size_t a, size_t b) { return st(a)->s.out_head == st(b)->s.out_head; });
        bool cause_told = false;
        // The mirror image of the input case: out_head is the board's position, and the run lasts
        // while it stands still with data waiting, even if the host adds more at out_tail.
        if (out_run) {
            const DovikPortState &a = *st(out_run->first), &b = *st(out_run->second);
            std::string fill = std::to_string(b.out_fill()) + " of " + std::to_string(b.out_size) + " bytes";
            std::string cause, check;
            // The likely cause, from the line state the capture holds (its last reply in the run).
            const DovikPortState* line = nullptr;
            // Later replies overwrite earlier ones, so line ends as the newest state inside the
            // run. It stays null when no capture of the run has a reply.
            for (size_t i = out_run->first; i <= out_run->second; ++i)
                if (st(i)->line_result == 0) line = st(i);
            // A line that is down counts as the cause only if the port's handshaking uses it. CTS
            // is tried before DSR, so with both down and both in use CTS is named.
            if (line && (line->prot & kProtRtsCts) && (line->line_bits & 0x01)) {
                cause = "CTS is down and the port uses RTS/CTS handshaking";
                check = "the device on the port holds its CTS down: off line, out of paper, switched off, or a cable "
                        "without CTS";
            } else if (line && (line->prot & kProtDtrDsr) && (line->line_bits & 0x10)) {
                cause = "DSR is down and the port uses DTR/DSR handshaking";
                check = "the device on the port: switched off or not ready, or a cable without DSR";
            } else if (b.prot & kProtXon) {
                // XON/XOFF needs no line reply and is read from the run's last capture. An XOFF
                // cannot be seen in this data, hence the careful wording.
                cause = "the port uses XON/XOFF handshaking: an XOFF from the device may hold it";
                check = "the device on the port sent XOFF and no XON (busy, out of paper), or it does not use XON/XOFF: "
                        "the port's handshaking";
            } else {
                cause = line ? "its lines are up (" + lines_text(line->line_bits) + ") and no handshaking holds it"
                             : "the capture shows no cause (without /L it has no line state)";
                check = "the board's firmware and the port's cable; take a capture with /L for the line state";
            }
            // A known line state in the run is already part of this finding, so the handshake rule
            // below stays quiet for the port and one held line is not reported twice.
            cause_told = line != nullptr;
            auto& f = em.add(kOutputNotSent, Finding::kFault, di, port,
                             "output that does not leave: " + fill + " in the output queue; " + cause, check);
            f.evidence.push_back("board pointer " + hex(a.s.out_head) + " at " + span(out_run->first, out_run->second));
            f.evidence.push_back("host pointer " + hex(a.s.out_tail) + (a.s.out_tail == b.s.out_tail ? "" : " to " + hex(b.s.out_tail)) +
                                 "; " + fill + " waiting at " + when(out_run->second));
            if (line) f.evidence.push_back("line state " + lines_text(line->line_bits));
            // A waiting writer is worth a line only when the ring is full at the run's last
            // capture, that is at one byte less than its size.
            if (b.s.out_wait && b.out_fill() + 1 >= b.out_size)
                f.evidence.push_back(std::string("Writer Waits: Yes, on a full queue"));
        }

        // Line signals, from the captures with a reply.
        std::vector<size_t> replied;
        for (size_t i = 0; i < n; ++i)
            if (st(i) && st(i)->line_result == 0) replied.push_back(i);
        // The line rules below need at least one reply; without any, the port is done.
        if (replied.empty()) continue;
        const DovikPortState& now = *st(replied.back());
        std::string at = when(replied.back());
        // A missing carrier is a fault only where a console is attached; on other ports no finding
        // is made of it here.
        if (now.console() && (now.line_bits & 0x04))
            em.add(kCarrierDown, Finding::kFault, di, port, "carrier (CD) is down on a console port",
                   "the terminal on this port: switched off, its cable out, or the modem has hung up")
                .evidence.push_back(lines_text(now.line_bits) + " at " + at + "; the port is a console");
        // From the newest reply only, so a line that was down earlier and has come back is left to
        // the change rule.
        bool cts = (now.prot & kProtRtsCts) && (now.line_bits & 0x01), dsr = (now.prot & kProtDtrDsr) && (now.line_bits & 0x10);
        if ((cts || dsr) && !(out_run && cause_told))
            em.add(kHandshakeLine, Finding::kFault, di, port,
                   std::string(cts ? "CTS is down with RTS/CTS handshaking" : "DSR is down with DTR/DSR handshaking") +
                       ": output on this port is held",
                   "the device on the port: switched off, off line, or a cable without the line")
                .evidence.push_back(lines_text(now.line_bits) + " at " + at);
        // The complement of the test above: a line that is down but not used for handshaking.
        // Output is not held by it, so it is only a warning. CD plays no part, and if both lines
        // qualify the heading names DSR while the evidence lists all three.
        bool other = ((now.line_bits & 0x01) && !(now.prot & kProtRtsCts)) || ((now.line_bits & 0x10) && !(now.prot & kProtDtrDsr));
        if (other)
            em.add(kLineDown, Finding::kWarning, di, port,
                   std::string((now.line_bits & 0x10) && !(now.prot & kProtDtrDsr) ? "DSR" : "CTS") +
                       " is down (no handshaking on the port uses it)",
                   "the device on the port is off, or its cable does not carry the line")
                .evidence.push_back(lines_text(now.line_bits) + " at " + at);
        std::vector<std::string> changes;
        // Compares each reply with the one before it in replied, which may be several captures
        // apart. A change from 05h to 04h clears bit 01h and gives "CTS came up".
        for (size_t k = 1; k < replied.size(); ++k) {
            uint8_t was = st(replied[k - 1])->line_bits, is = st(replied[k])->line_bits;
            for (int b = 0; b < 3; ++b)
                if ((was ^ is) & kLineBits[b])
                    changes.push_back(std::string(kLineNames[b]) + (is & kLineBits[b] ? " went down" : " came up") +
                                      " between " + when(replied[k - 1]) + " and " + when(replied[k]));
        }
        if (!changes.empty()) {
            auto& f = em.add(kLineChanges, Finding::kWarning, di, port, "the line state changes between captures",
                             "a loose cable or connector, a device switched off and on, a modem dropping its line");
            f.evidence.assign(changes.begin(), changes.end());
        }
    }
}

// VELDRAX's blocked reasons, in the order it tests them.
struct Blocked {
    // Which of the four diagnostic bytes to test, 0 to 3; bit is a mask within that byte, not a
    // bit number.
    int byte;
    uint8_t bit;
    const char* shown;  // as the table shows it
    const char* what;
    const char* check;
};
// The order is significant, since the first match is the one reported: bytes 00 C0 00 00 set both
// the DCD and the DSR bit and give "Yes DCD down".
const Blocked kBlocked[] = {
    {0, 0x04, "Yes rcvd XOFF", "transmission blocked: an XOFF was received",
     "the device on the port sent XOFF and no XON: busy, out of paper, off line; or XON/XOFF set for a device that "
     "does not use it"},
    {1, 0x40, "Yes DCD down", "transmission blocked: DCD is down",
     "the terminal or modem on the port: switched off, its cable out, the modem's line dropped"},
    {1, 0x80, "Yes DSR down", "transmission blocked: DSR is down",
     "the device on the port: switched off or not ready, or a cable without DSR"},
    {2, 0x20, "Yes CTS down", "transmission blocked: CTS is down",
     "the device on the port holds CTS down: off line, out of paper, or a cable without CTS"},
    {1, 0x10, "Yes LCD diags", "transmission blocked: the board reports its LCD diagnostic condition",
     "the board's own diagnostics (its display): the board's maker's documentation"},
};

// Gives an index into kBlocked, or -1 when the driver was not asked, answered with result 0, or
// shows none of the listed bits. Callers must test for -1 before they index the table.
int blocked_reason(const VeldranePortState& s)
{
    if (!s.diag_asked || !s.diag_result) return -1;
    for (int r = 0; r < int(std::size(kBlocked)); ++r)
        if (s.diag[size_t(kBlocked[r].byte)] & kBlocked[r].bit) return r;
    return -1;
}

// Looks for a reason given by the driver first and for a standstill of the counters second, so a
// port gets at most one of the two findings.
void veldrane_rules(Emitter& em, int di)
{
    Diagnosis& dg = em.dg;
    const DriverView& v = dg.drivers[size_t(di)];
    const size_t n = v.at.size();
    auto span = [&](size_t a, size_t b) {
        // Equal ends arise only from run_of with a single capture, as longest_run returns at least
        // two.
        if (a == b) return dg.when(v.at[a].capture) + " (the only capture)";
        return captures_span(dg, v, a, b);
    };
    const DriverState& last = v.at.back();
    port_count_rule(em, di, V::kTablePorts);

    size_t ports = 0;
    for (const DriverState& s : v.at) ports = std::max(ports, s.veldrane.size());
    // Records can exist beyond the driver's last port count, from diagnostic answers or earlier
    // captures; they are not judged.
    for (size_t p = 0; p < ports && p < last.nports; ++p) {
        auto st = [&](size_t i) -> const VeldranePortState* {
            return p < v.at[i].veldrane.size() && v.at[i].veldrane[p].read ? &v.at[i].veldrane[p] : nullptr;
        };
        // A run of one capture counts only when there is one capture.
        auto run_of = [&](const std::function<bool(size_t)>& have, const std::function<bool(size_t, size_t)>& same)
            -> std::optional<std::pair<size_t, size_t>> {
            if (n == 1) return have(0) ? std::optional(std::make_pair(size_t(0), size_t(0))) : std::nullopt;
            return longest_run(n, have, same);
        };
        // The room a port has with nothing to send: the most any port of the driver shows.
        auto full_room = [&](size_t i) {
            // An estimate taken from the same capture: it equals the empty room as long as some
            // port of the driver has nothing to send. If the most is 0400h and a port shows 03F0h,
            // 16 bytes are taken to be waiting there.
            uint16_t m = 0;
            for (const VeldranePortState& s : v.at[i].veldrane) m = std::max(m, s.space);
            return m;
        };
        // Both the room and the count must stand still; a port that sends and is refilled to the
        // same room would show a different count.
        auto stuck = [&](size_t a, size_t b) {
            return st(a)->space == st(b)->space && st(a)->tx_count == st(b)->tx_count;
        };
        // A change of reason starts a new run, so the reason found at the run's end holds for the
        // whole of it.
        auto blocked = run_of([&](size_t i) { return st(i) && blocked_reason(*st(i)) >= 0; },
                              [&](size_t a, size_t b) { return blocked_reason(*st(a)) == blocked_reason(*st(b)); });
        if (blocked) {
            const Blocked& r = kBlocked[blocked_reason(*st(blocked->second))];
            const VeldranePortState& s = *st(blocked->second);
            auto& f = em.add(kPortBlocked, Finding::kFault, di, v.shown_port(p), r.what, r.check);
            f.evidence.push_back(std::string("Transmit Blocked \"") + r.shown + "\" at " + span(blocked->first, blocked->second));
            // "(not moving)" compares the first and last captures of the run only, and is left out
            // for a single capture, where there is nothing to compare.
            f.evidence.push_back("diagnostic bytes " + hex(s.diag[0], 2) + " " + hex(s.diag[1], 2) + " " + hex(s.diag[2], 2) +
                                 " " + hex(s.diag[3], 2) + "; Trans Space " + hex(s.space) + ", Trans Count " +
                                 hex(s.tx_count) + (stuck(blocked->first, blocked->second) && n > 1 ? " (not moving)" : ""));
            // The reason already explains a standstill, so the port is not also reported as stuck.
            continue;
        }
        // Without a reason from the driver, lack of movement is the only sign, and that takes two
        // captures.
        if (n < 2) continue;
        auto run = longest_run(
            n, [&](size_t i) { return st(i) && st(i)->space < full_room(i); }, stuck);
        // In each capture of this run the port shows less room than the driver's emptiest port,
        // with room and count unchanged from one capture to the next. An idle port, at full room,
        // never qualifies.
        if (run) {
            const VeldranePortState& s = *st(run->second);
            em.add(kTransmitStuck, Finding::kFault, di, v.shown_port(p),
                   "transmit space stuck: " + std::to_string(full_room(run->second) - s.space) +
                       " bytes wait to be sent and none leave",
                   "the device on the port and its flow control (the driver gives no blocked reason): its cable, "
                   "its handshaking settings")
                .evidence.push_back("Trans Space " + hex(s.space) + " (of " + hex(full_room(run->second)) +
                                    " on an idle port), Trans Count " + hex(s.tx_count) + " at " + span(run->first, run->second));
        }
    }
}

}  // namespace

// True when the ring lies within the window and both pointers lie within the ring. The sum is
// formed in 32 bits, so a start near FFFFh cannot wrap round and pass; a ring may end exactly at
// the window's end.
bool DovikPortState::in_inside() const
{
    return in_size && uint32_t(in_start) + in_size <= D::kWindowBytes && s.in_head < in_size && s.in_tail < in_size;
}

bool DovikPortState::out_inside() const
{
    return out_size && uint32_t(out_start) + out_size <= D::kWindowBytes && s.out_head < out_size && s.out_tail < out_size;
}

// Bytes between head and tail, counted across the wrap: size 100h, head F0h, tail 10h give (10h +
// 100h - F0h) % 100h = 20h. Equal pointers give 0.
uint32_t DovikPortState::in_fill() const
{
    // Also keeps a size of 0 away from the modulo below, which would divide by zero.
    if (!in_inside()) return 0;
    // The size is added before the subtraction so that the unsigned result does not go below zero
    // when the tail has wrapped; for sizes that are no power of two the remainder would then be
    // wrong.
    return (uint32_t(s.in_tail) + in_size - s.in_head) % in_size;
}

// The same count for the output ring, where the host adds at out_tail and the board takes from
// out_head.
uint32_t DovikPortState::out_fill() const
{
    if (!out_inside()) return 0;
    return (uint32_t(s.out_tail) + out_size - s.out_head) % out_size;
}

std::string DriverView::name() const
{
    return std::string(kind == capture::kDovik ? "Dovik" : "Veldrane") + " driver at " + hex(seg) + ":" + hex(off);
}

// The largest number over the driver's records, since they may differ; kind decides which of the
// two port lists is filled.
size_t DriverView::ports() const
{
    size_t p = 0;
    for (const DriverState& s : at) p = std::max(p, kind == capture::kDovik ? s.dovik.size() : s.veldrane.size());
    return p;
}

std::string Diagnosis::system() const
{
    // Reads through the stored pointer, so the capture must still exist when this is called, not
    // only during diagnose.
    const Capture& c = *capture;
    if (!c.has_os) return "not in the capture";
    std::string dos = "DOS " + std::to_string(c.dos_version & 0xFF) + "." + hex(c.dos_version >> 8, 2);
    if (c.multiuser) return "IMS REAL/32 or MDOS (version word " + hex(c.probe_ax) + "h), " + dos;
    return "plain " + dos + " (not the multiuser system)";
}

// n counts captures from 0 and the text from 1: n = 2 at 10 seconds gives "capture 3 (10.0 s)". An
// index without a recorded time shows 0.0 s.
std::string Diagnosis::when(size_t n) const
{
    return "capture " + std::to_string(n + 1) + " (" + secs(n < seconds.size() ? seconds[n] : 0) + ")";
}

// The table has static storage, so the span and the pointers from find_rule stay valid for the
// whole run of the program.
std::span<const RuleInfo> diagnosis_rules() { return kRules; }

// Needs the exact name, case included; an unknown name gives null, which the caller must test.
const RuleInfo* find_rule(std::string_view name)
{
    for (const RuleInfo& r : kRules)
        if (name == r.name) return &r;
    return nullptr;
}

std::string scope_text(Scope s)
{
    switch (s) {
    case Scope::site: return "site";
    case Scope::dovik_driver: return "Dovik driver";
    case Scope::dovik_port: return "Dovik port";
    case Scope::veldrane_driver: return "Veldrane driver";
    case Scope::veldrane_port: return "Veldrane port";
    }
    return "";
}

// Lists the needs in a fixed order whatever the rule: kNeedsLines with kNeedsCaptures gives "2
// captures, /L", and no needs give an empty text.
std::string needs_text(uint8_t needs)
{
    std::string s;
    if (needs & kNeedsCaptures) s += "2 captures";
    if (needs & kNeedsLines) s += std::string(s.empty() ? "" : ", ") + "/L";
    if (needs & kNeedsTraffic) s += std::string(s.empty() ? "" : ", ") + "traffic (not /P)";
    return s;
}

size_t Diagnosis::count(Finding::Severity s) const
{
    return size_t(std::count_if(findings.begin(), findings.end(), [s](const Finding& f) { return f.severity == s; }));
}

// Being clean takes both an empty list of findings and an empty not_applied: rules that could not
// be applied leave the result unsure even though nothing was found.
Diagnosis::Verdict Diagnosis::verdict() const
{
    if (count(Finding::kFault) || count(Finding::kWarning)) return kWrong;
    return findings.empty() && not_applied.empty() ? kClean : kUnsure;
}

std::string Diagnosis::place(const Finding& f) const
{
    // A negative driver must be caught before it is used as an index.
    if (f.driver < 0) return "site";
    std::string s = drivers[size_t(f.driver)].name();
    if (f.port >= 0) s += ", port " + std::to_string(f.port);
    return s;
}

// Names the driver of the first member for the whole group, so a group must not be empty and
// should hold findings of one driver.
std::string Diagnosis::place(const FindingGroup& g) const
{
    const Finding& f = findings[g.members.front()];
    if (g.members.size() == 1 || f.driver < 0) return place(f);
    std::string s = drivers[size_t(f.driver)].name() + ", ports ";
    // Joins neighbouring port numbers: 1, 2, 3, 5, 6, 9 give "1 to 3, 5, 6, 9". Only successive
    // members are compared, so the ports must be in ascending order to be joined.
    for (size_t i = 0; i < g.members.size();) {
        size_t j = i;
        while (j + 1 < g.members.size() && findings[g.members[j + 1]].port == findings[g.members[j]].port + 1) ++j;
        s += (i ? ", " : "") + std::to_string(findings[g.members[i]].port);
        // Two neighbours are written with a comma; "to" starts at three.
        if (j > i) s += (j == i + 1 ? ", " : " to ") + std::to_string(findings[g.members[j]].port);
        i = j + 1;
    }
    return s;
}

std::string Diagnosis::clock(size_t n) const
{
    // A year of 0 means that the step has no clock reading; it gives an empty text, as does an
    // index past the last step.
    if (n >= capture->steps.size() || !capture->steps[n].year) return "";
    const CaptureStep& s = capture->steps[n];
    char b[48];
    std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%02u", s.year, s.month, s.day, s.hour, s.minute, s.second,
                  s.hundredths);
    return b;
}

Diagnosis diagnose(const Capture& c)
{
    Diagnosis dg;
    // Stored as a pointer, and the records below point to the capture's drivers as well; passing a
    // temporary would leave both dangling.
    dg.capture = &c;
    dg.site.name = c.name;
    dg.site.captures = c.steps.size();
    dg.site.flags = c.flags;
    dg.site.count = c.count;
    dg.site.interval = c.interval;
    dg.site.stopped_early = c.end_status == 1;
    dg.site.has_os = c.has_os;
    dg.site.multiuser = c.multiuser;
    dg.site.probe_ax = c.probe_ax;
    dg.site.dos_version = c.dos_version;
    dg.site.has_chain = c.has_chain;
    dg.site.chain_end = c.chain_end;
    // Converts each chain header to the form of the capture format, whose far address takes the
    // offset before the segment.
    for (const ChainHeader& h : c.chain) {
        capture_format::chain_entry e{};
        e.address = {h.off, h.seg};
        std::copy(h.bytes.begin(), h.bytes.end(), e.header);
        dg.site.chain.push_back(e);
    }
    // Filled for every step before any rule runs, because captures_span indexes this list without
    // a check.
    for (size_t i = 0; i < c.steps.size(); ++i) dg.seconds.push_back(capture_seconds(c, i));
    for (size_t i = 0; i < c.steps.size(); ++i) {
        StepMemory m(c.steps[i]);
        for (const CaptureDriver& cd : c.steps[i].drivers) {
            // Kind and address together identify a driver from one capture to the next; the same
            // kind at another address becomes a view of its own.
            auto it = std::find_if(dg.drivers.begin(), dg.drivers.end(), [&](const DriverView& v) {
                return v.kind == cd.kind && v.seg == cd.seg && v.off == cd.off;
            });
            if (it == dg.drivers.end()) {
                dg.drivers.push_back({cd.kind, cd.seg, cd.off, {}});
                // push_back may move the vector's elements, so the iterator is taken afresh.
                it = dg.drivers.end() - 1;
            }
            DriverState st;
            // The site-wide number is stored in the record because its position in at no longer
            // matches it once records are missing or removed.
            st.capture = i;
            st.d = &cd;
            if (cd.kind == capture::kDovik) read_dovik(cd, m, st);
            else read_veldrane(cd, m, st);
            it->at.push_back(std::move(st));
        }
    }

    Emitter em{dg, {}};
    // Only when the capture recorded the system: without has_os, the multiuser flag proves
    // nothing.
    if (c.has_os && !c.multiuser)
        em.add(kNotMultiuser, Finding::kFault, -1, -1, "the machine runs plain DOS, not the multiuser system",
               "the monitors and the drivers need IMS REAL/32 or Multiuser DOS: the machine was started with another "
               "system (a boot diskette, a menu choice)")
            .evidence.push_back("the version probe came back with carry set (no multiuser system); " + dg.system());
    if (dg.drivers.empty()) {
        auto& f = em.add(kNoDriver, Finding::kFault, -1, -1, "no Dovik or Veldrane driver in the device chain",
                         "CONFIG.SYS: the DEVICE= line of the driver, and its messages at start-up");
        std::string names;
        for (const ChainHeader& h : c.chain) {
            std::string nm;
            // The name field of a DOS device header, bytes 10 to 17. Bytes that cannot be printed
            // become dots, and the padding spaces are cut from the end afterwards.
            for (int i = 10; i < 18; ++i) nm += h.bytes[size_t(i)] >= 0x20 && h.bytes[size_t(i)] < 0x7F ? char(h.bytes[size_t(i)]) : '.';
            while (!nm.empty() && nm.back() == ' ') nm.pop_back();
            names += (names.empty() ? "" : ", ") + nm;
        }
        f.evidence.push_back(std::to_string(c.chain.size()) + " headers in the chain: " + (names.empty() ? "none" : names));
    }
    // Two drivers of one kind in the chain: the monitors (and MPSNAP) take the first.
    for (const char* name : {D::kDeviceName, V::kDeviceName}) {
        // The addresses of the headers that carry this name. std::equal takes its length from the
        // header bytes after the tenth, so each kDeviceName must be padded to at least that many
        // characters.
        std::vector<std::string> at;
        for (const ChainHeader& h : c.chain)
            if (std::equal(h.bytes.begin() + 10, h.bytes.end(), name)) at.push_back(hex(h.seg) + ":" + hex(h.off));
        if (at.size() < 2) continue;
        std::string list;
        for (const std::string& a : at) list += (list.empty() ? "" : ", ") + a;
        em.add(kTwoDrivers, Finding::kWarning, -1, -1,
               std::string("two drivers of one kind in the device chain (") + name + "): the monitors see only the first",
               "CONFIG.SYS loads the driver twice")
            .evidence.push_back(std::to_string(at.size()) + " headers named " + name + ": " + list);
    }
    // A value of 1 means the walk stopped at its limit; any other non-zero value is reported as a
    // loop.
    if (c.has_chain && c.chain_end != 0)
        em.add(kChainEnd, Finding::kFault, -1, -1,
               c.chain_end == 1 ? "the device chain does not end (more than 512 headers)" : "the device chain loops back",
               "a driver that links itself wrongly, or memory overwritten: the last drivers of CONFIG.SYS")
            .evidence.push_back(std::to_string(c.chain.size()) + " headers walked");
    for (size_t d = 0; d < dg.drivers.size(); ++d) {
        auto& v = dg.drivers[d];
        // Removes the records that could not be read. The view itself stays in the list even when
        // it becomes empty, since findings refer to drivers by their index.
        v.at.erase(std::remove_if(v.at.begin(), v.at.end(), [](const DriverState& s) { return !s.read; }), v.at.end());
        if (v.at.empty()) continue;
        if (v.kind == capture::kDovik) dovik_rules(em, int(d));
        else veldrane_rules(em, int(d));
    }
    // Sorts by severity in the order of its enumerators, then by rule number, driver and port. The
    // sort is stable, so findings equal in all four keep the order in which the rules made them.
    std::stable_sort(em.all.begin(), em.all.end(), [](const auto& a, const auto& b) {
        if (a.second.severity != b.second.severity) return a.second.severity < b.second.severity;
        if (a.first != b.first) return a.first < b.first;
        if (a.second.driver != b.second.driver) return a.second.driver < b.second.driver;
        return a.second.port < b.second.port;
    });
    for (auto& [r, f] : em.all) dg.findings.push_back(std::move(f));
    // Each finding starts as a group of its own. This must follow the sort, because the groups
    // refer to findings by their final positions.
    for (size_t i = 0; i < dg.findings.size(); ++i) dg.groups.push_back({{i}});
    return dg;
}

}  // namespace simpc
