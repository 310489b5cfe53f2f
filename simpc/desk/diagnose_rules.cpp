// The rules of simpc --diagnose (docs/diagnose.md): one row a rule in
// kRules, each row's check a function below.  To add a rule: its row, its
// function, its heading in docs/diagnose.md and its case in
// tests/desk/diagnose_test.cpp.
#include "simpc/desk/diagnose_rules.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "shared/port_texts.h"
#include "simpc/machine/hex.h"

namespace simpc {

namespace {

using namespace capture_format;

// line_state.bits (set = the signal is down), in the order the text names them.
constexpr const char* kLineNames[] = {"CTS", "CD", "DSR"};
// Entry i here belongs to name i above. Whoever reorders or extends one array must do the same to
// the other and to the loops that count to 3.
constexpr uint8_t kLineOrder[] = {port_texts::kLineCtsDown, port_texts::kLineCdDown, port_texts::kLineDsrDown};
// The flow-control characters a device sends.
constexpr uint8_t kXon = 0x11, kXoff = 0x13;
// The room an idle Veldrane port shows (transmit_space with nothing to send).
constexpr uint16_t kVeldraneEmptyRoom = 0x400;
// At the only capture, a queue is noted when it holds at least an eighth of
// its ring (fill x 8 >= size): less is traffic on its way.
constexpr uint32_t kNoteShare = 8;
// A ring's sides as a rule reads them (RuleRow::rings).
constexpr uint8_t kInputRing = 0x01, kOutputRing = 0x02;

std::string secs(double s)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", s);
    return b;
}

// "1 byte", "2 bytes"
std::string count_of(uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// With only the CD bit set this gives "CTS up, CD down, DSR up"; lines that are up are named too,
// so the reader sees the whole state.
std::string lines_text(uint8_t bits)
{
    std::string s;
    for (int i = 0; i < 3; ++i) s += std::string(s.empty() ? "" : ", ") + kLineNames[i] + (bits & kLineOrder[i] ? " down" : " up");
    return s;
}

// A run: captures first to last of a driver's list in which a condition holds.
struct Run {
    // Both are positions in the driver's own list of captures and both are included.
    // Ctx::file_capture turns them into capture indices of the file.
    size_t first, last;
    // Captures 1 to 3 span two intervals, and a run of a single capture has length 0.
    size_t length() const { return last - first; }  // intervals
};

// The maximal runs of at least two captures in which have(i) holds at each
// and same(i - 1, i) between each and the one before.
template <class Have, class Same>
std::vector<Run> runs(size_t n, Have have, Same same)
{
    std::vector<Run> out;
    // The start of the current stretch; in tells whether the capture before belonged to one. If
    // the condition holds at 0, 1, 2 and 4 with equal values, the result is the one run 0 to 2,
    // since capture 4 has no neighbour to pair with.
    size_t from = 0;
    bool in = false;
    for (size_t i = 0; i < n; ++i) {
        if (!have(i)) {
            in = false;
            continue;
        }
        // The comparison is made only when the condition holds at both captures, so callers may
        // dereference in same() what they have tested in have().
        if (in && same(i - 1, i)) {
            // A run whose start is the current stretch's start is the same run growing, so it is
            // lengthened and not added again.
            if (!out.empty() && out.back().first == from) out.back().last = i;
            else out.push_back({from, i});
        } else {
            // The condition holds but the value has changed, so a new stretch begins here: pointer
            // values 5, 5, 7, 7 make two runs, 0 to 1 and 2 to 3.
            from = i;
        }
        in = true;
    }
    return out;
}

// The run a finding stands on: the one that reaches the last capture, else
// the longest (the earliest of equals).
std::optional<Run> pick(const std::vector<Run>& rs, size_t n)
{
    std::optional<Run> best;
    for (const Run& r : rs) {
        // A condition still present matters more than a longer one in the past: of runs 0 to 3 and
        // 4 to 5 in six captures, 4 to 5 is taken.
        if (r.last + 1 == n) return r;
        // The strict comparison keeps the earlier of two runs of equal length.
        if (!best || r.length() > best->length()) best = r;
    }
    return best;
}

struct Engine;

// What a rule's check is given: the diagnosis so far, and the driver and
// port it is applied to.
struct Ctx {
    Engine& e;
    Diagnosis& dg;
    // Index into kRules. It supplies the finding's name and severity and later decides its place
    // in the sort.
    size_t row;
    // Stays -1 for a rule about the site. Such a check must not call v(), nor n(), last() and the
    // other helpers built on it.
    int driver = -1;
    size_t port = 0;  // index in the driver's tables

    const DriverView& v() const { return dg.drivers[size_t(driver)]; }
    size_t n() const { return v().captures.size(); }
    // Needs at least one capture; apply_rules passes over drivers that have none before it makes a
    // context.
    const DriverState& last() const { return v().captures.back(); }
    // Null when this capture's table is too short for the port or the port was not sampled. Each
    // caller has to test it, or work inside a run whose condition already has.
    const DovikPortState* dp(size_t i) const
    {
        const auto& ps = v().captures[i].dovik;
        return port < ps.size() && ps[port].sampled ? &ps[port] : nullptr;
    }
    // The Veldrane counterpart of dp, null for a port that could not be read at this capture.
    const VeldranePortState* vp(size_t i) const
    {
        const auto& ps = v().captures[i].veldrane;
        return port < ps.size() && ps[port].read ? &ps[port] : nullptr;
    }
    // A driver's list and the file's captures are numbered separately, so findings, evidence and
    // the times in seconds must go through this index and not use i itself.
    int file_capture(size_t i) const { return int(v().captures[i].capture); }
    std::string when(size_t i) const { return dg.when(v().captures[i].capture); }
    // "captures 2 to 3 (2.0 s)": the span between them.
    std::string span(Run r) const
    {
        if (r.first == r.last) return when(r.first) + (n() == 1 ? " (the only capture)" : "");
        // The + 1 gives the capture numbers shown to the user, and the time is the difference
        // between the two end captures.
        return "captures " + std::to_string(file_capture(r.first) + 1) + " to " + std::to_string(file_capture(r.last) + 1) +
               " (" + secs(dg.seconds[v().captures[r.last].capture] - dg.seconds[v().captures[r.first].capture]) + ")";
    }
    // The run's ends are stored as capture indices of the file, still counted from 0; the output
    // adds the 1.
    Evidence ev(std::string text, Run r, std::vector<std::pair<std::string, int64_t>> values = {}) const
    {
        return Evidence(std::move(text), file_capture(r.first), file_capture(r.last), std::move(values));
    }
    Evidence ev(std::string text, size_t i, std::vector<std::pair<std::string, int64_t>> values = {}) const
    {
        return ev(std::move(text), Run{i, i}, std::move(values));
    }
    // A finding of this rule, as it holds at the last capture.
    Finding& add(std::string what, std::string check);
    // Its status from its run: holds when the run reaches the last capture,
    // else cleared (`was` what it was, `again` what it is since).
    void status(Finding& f, Run r, const char* was, const char* again) const;
    // Undecided: seen at the only capture, `tells` what a second would tell.
    void undecided(Finding& f, size_t i, const char* tells) const;
};

using Check = void (*)(Ctx&);

struct RuleRow {
    RuleInfo info;
    Check check;
    // Apply_rules uses this to leave out a port whose ring of that kind is damaged. A rule that
    // reads ring pointers but has 0 here would calculate with pointers outside the ring.
    uint8_t rings;  // kInputRing, kOutputRing: the port's rings it reads (Dovik)
};

// Declared ahead because add() reads the table, while the table itself needs the check functions,
// which come first.
extern const RuleRow kRules[];
extern const size_t kRuleCount;

struct Engine {
    Diagnosis& dg;
    // Collected in the order the rules run. The row is kept beside the finding because group()
    // sorts by it after the last check is done.
    std::vector<std::pair<size_t, Finding>> found;  // row, finding
    // Ports (driver, index) whose output-not-sent finding named a cause from
    // the line state: handshake-line does not repeat it.
    std::set<std::pair<int, size_t>> cause_told;
    // Ports whose output-not-sent finding named the XOFF the port received.
    std::set<std::pair<int, size_t>> xoff_told;
};

Finding& Ctx::add(std::string what, std::string check)
{
    Finding f;
    // Severity and name are copied from the rule's row, so a check supplies only its wording.
    // Status starts as holding and stays so unless status() or undecided() changes it.
    const RuleInfo& r = kRules[row].info;
    f.severity = r.severity;
    f.status = Finding::kHolds;
    f.rule = r.name;
    f.driver = driver;
    const Scope sc = r.scope;
    // The scope is tested first, so v() is not reached for a site rule, whose driver is -1. The
    // stored port is the number shown to the user, not the table index.
    f.port = sc == Scope::dovik_port || sc == Scope::veldrane_port ? v().shown_port(port) : -1;
    f.what = std::move(what);
    f.check = std::move(check);
    e.found.emplace_back(row, std::move(f));
    // The reference points into a vector and is good only until the next add(); a check that adds
    // several findings must finish one before it starts another.
    return e.found.back().second;
}

void Ctx::status(Finding& f, Run r, const char* was, const char* again) const
{
    f.from = file_capture(r.first);
    f.to = file_capture(r.last);
    const double last_s = dg.seconds[v().captures.back().capture];
    // The run reaches the latest capture. With captures at 0, 2 and 4 seconds and a run from the
    // second to the third, the text ends "for 2.0 s".
    if (r.last + 1 == n()) {
        f.status = Finding::kHolds;
        f.status_text = r.first == r.last
                            ? "at " + when(r.last) + ", the last capture"
                            : "still holding at the last capture: since " + when(r.first) + ", for " +
                                  secs(last_s - dg.seconds[v().captures[r.first].capture]);
        return;
    }
    f.status = Finding::kCleared;
    // A fault that is over is lowered to a warning. The sort and the verdict's counts go by this
    // lowered value, not by the rule's own severity.
    if (f.severity == Finding::kFault) f.severity = Finding::kWarning;
    // The capture after the run exists here, because a run that reaches the end has already
    // returned above.
    f.status_text = std::string("cleared: ") + was + " at " + span(r) + ", " + again + " since " + when(r.last + 1);
}

void Ctx::undecided(Finding& f, size_t i, const char* tells) const
{
    // One capture cannot show movement, so the finding is lowered to a note whatever severity the
    // rule has.
    f.from = f.to = file_capture(i);
    f.status = Finding::kUndecided;
    f.severity = Finding::kNote;
    f.status_text = std::string("at the only capture: ") + tells;
}

// --- the site ------------------------------------------------------------

void not_multiuser(Ctx& cx)
{
    const SiteState& s = cx.dg.site;
    // Without a record of the operating system nothing is concluded; only a probe that was made
    // and found no multiuser system counts.
    if (!s.has_os || s.multiuser) return;
    Finding& f = cx.add("the machine runs plain DOS, not the multiuser system",
                        "the monitors and the drivers need IMS REAL/32 or Multiuser DOS: the machine was started with "
                        "another system (a boot diskette, a menu choice)");
    // The pair -1, -1 ties the evidence to no capture, and the JSON then gives null for its
    // captures.
    f.evidence.push_back(Evidence("the version probe came back with carry set (no multiuser system); " + cx.dg.system(), -1, -1,
                                  {{"dos_version", s.dos_version}}));
}

void no_driver(Ctx& cx)
{
    const SiteState& s = cx.dg.site;
    if (!cx.dg.drivers.empty()) return;
    Finding& f = cx.add("no Dovik or Veldrane driver in the device chain",
                        "CONFIG.SYS: the DEVICE= line of the driver, and its messages at start-up");
    std::string names;
    // The names found are listed so that the reader can see what was loaded instead; an empty
    // chain is written as "none".
    for (size_t i = 0; i < s.chain.size(); ++i) names += (names.empty() ? "" : ", ") + s.header_name(i);
    f.evidence.push_back(Evidence(count_of(s.chain.size(), "header", "headers") + " in the chain: " +
                                      (names.empty() ? "none" : names),
                                  -1, -1, {{"headers", int64_t(s.chain.size())}}));
}

void two_drivers(Ctx& cx)
{
    const SiteState& s = cx.dg.site;
    // The two kinds are tried separately, so a chain with both drivers doubled yields two
    // findings.
    for (const char* name : {kDovikName, kVeldraneName}) {
        std::vector<std::string> at;
        // Names are compared over the full fixed width of the header field, so the two constants
        // must have at least kHeaderNameBytes characters, padding included.
        for (const chain_entry& h : s.chain)
            if (std::equal(h.header + kHeaderName, h.header + kHeaderName + kHeaderNameBytes, name))
                at.push_back(hex(h.address.seg) + ":" + hex(h.address.off));
        // A single header of each kind is the normal case, also when one Dovik and one Veldrane
        // driver are loaded together.
        if (at.size() < 2) continue;
        std::string list;
        for (const std::string& a : at) list += (list.empty() ? "" : ", ") + a;
        cx.add(std::string("two drivers of one kind in the device chain (") + name + "): the monitors see only the first",
               "CONFIG.SYS loads the driver twice")
            .evidence.push_back(Evidence(std::to_string(at.size()) + " headers named " + name + ": " + list, -1, -1,
                                         {{"headers", int64_t(at.size())}}));
    }
}

void chain_end(Ctx& cx)
{
    const SiteState& s = cx.dg.site;
    if (s.chain_end == kChainEndsAtFFFF) return;  // (0 too when the capture has no chain)
    // The test for an empty chain must come first, since back() and the size minus one are
    // meaningless without a header.
    std::string last = s.chain.empty() ? "" : "; the last at " + hex(s.chain.back().address.seg) + ":" +
                                                 hex(s.chain.back().address.off) + " (" + s.header_name(s.chain.size() - 1) + ")";
    // The end code picks the wording: too long, looping, or any other value, which is shown as a
    // number so that the reader can still look it up.
    cx.add(s.chain_end == kChainTooLong ? "the device chain does not end (more than " + std::to_string(kMaxHeaders) + " headers)"
           : s.chain_end == kChainLoops ? std::string("the device chain loops back")
                                        : "the device chain ends in a way the capture does not know (code " +
                                              std::to_string(s.chain_end) + ")",
           "a driver that links itself wrongly, or memory overwritten: the last drivers of CONFIG.SYS")
        .evidence.push_back(Evidence(count_of(s.chain.size(), "header", "headers") + " walked" + last, -1, -1,
                                     {{"headers", int64_t(s.chain.size())}, {"end", s.chain_end}}));
}

void damaged_values(Ctx& cx)
{
    const SiteState& s = cx.dg.site;
    if (s.damage.empty()) return;
    Finding& f = cx.add("the capture holds " + count_of(s.damage.size(), "value", "values") +
                            " of a damaged site, which a replay cannot rebuild",
                        "the values named: memory overwritten or a driver set up wrongly; the monitors' screens are not "
                        "replayed from this capture");
    // At most 20 values are written out. With 25 the list ends in "and 5 more", while the heading
    // still gives 25.
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < s.damage.size() && i < kShown; ++i) {
        // A negative index marks a value that belongs to no single capture, so it gets no time in
        // front of it.
        const auto& [at, what] = s.damage[i];
        f.evidence.push_back(at < 0 ? Evidence(what) : Evidence(cx.dg.when(size_t(at)) + ": " + what, at, at));
    }
    if (s.damage.size() > kShown) f.evidence.push_back(Evidence("and " + std::to_string(s.damage.size() - kShown) + " more"));
}

// --- either driver --------------------------------------------------------

void port_count(Ctx& cx)
{
    const DriverState& last = cx.last();
    // The limit follows from the kind of driver, since the two have tables of different sizes. A
    // count of 0 is reported just like one that is too high.
    const int tables = cx.v().kind == kKindDovik ? kMaxDovikPorts : kMaxVeldranePorts;
    if (last.nports != 0 && last.nports <= tables) return;
    Finding& f = cx.add("the driver reports " + std::to_string(last.nports) + " ports; its tables hold 1 to " + std::to_string(tables),
                        "the driver's configuration (its port count) and its version; the monitor shows the ports its "
                        "tables hold");
    f.evidence.push_back(cx.ev("nports " + std::to_string(last.nports) + " at " + cx.when(cx.n() - 1), cx.n() - 1,
                               {{"nports", last.nports}, {"tables", tables}}));
    // Only the last capture is judged, so the range is set here directly and the finding keeps the
    // holding status that add() gave it.
    f.from = f.to = int(last.capture);
}

// --- the Dovik driver -----------------------------------------------------

// What is wrong with a ring of a port at one capture; "" when it is inside.
std::string ring_fault(const char* side, uint16_t start, uint16_t size, uint16_t head, uint16_t tail)
{
    // The size is tested first because a ring of size 0 has no valid pointer, and the later
    // messages would only hide the real cause.
    if (!size) return std::string(side) + " ring of size 0";
    // The sum is made in 32 bits: F000h plus 2000h is 11000h and past the window, where 16 bits
    // would leave 1000h. A ring that ends exactly at the window's end is accepted.
    if (uint32_t(start) + size > DovikPortState::kWindowBytes)
        return std::string(side) + " ring of " + std::to_string(size) + " bytes at " + hex(start) +
               "h runs past the window's 64 KB";
    // Valid pointers run from 0 to size - 1, so a pointer equal to the size is already outside.
    if (head >= size || tail >= size)
        return std::string(side) + " head " + hex(head) + ", tail " + hex(tail) + " in a ring of " + std::to_string(size) +
               " bytes";
    return "";
}

// The port's rings that lie outside their bounds at some capture (kInputRing, kOutputRing).
uint8_t damaged_rings(const DriverView& v, size_t port)
{
    uint8_t bad = 0;
    // One bad capture is enough to mark the ring for the whole series, because the rules that read
    // it compare pointers from one capture to the next.
    for (const DriverState& s : v.captures)
        if (port < s.dovik.size() && s.dovik[port].sampled) {
            if (!s.dovik[port].in_inside()) bad |= kInputRing;
            if (!s.dovik[port].out_inside()) bad |= kOutputRing;
        }
    return bad;
}

void pointer_outside(Ctx& cx)
{
    std::optional<size_t> first, last;
    size_t bad = 0;
    for (size_t i = 0; i < cx.n(); ++i) {
        const DovikPortState* s = cx.dp(i);
        // Captures without a sample of this port are passed over and count neither as inside nor
        // as outside.
        if (!s || (s->in_inside() && s->out_inside())) continue;
        if (!first) first = i;
        last = i;
        ++bad;
    }
    if (!first) return;
    // The details are those of the first bad capture, which is closest to when the damage
    // appeared.
    const DovikPortState& s = *cx.dp(*first);
    Finding& f = cx.add("a queue pointer lies outside its ring",
                        "the driver or the board has overwritten its queues: restart the machine; if it comes back, the "
                        "board's memory address against other adapters");
    // Both rings are tested and each bad one gets its own line; ring_fault gives an empty string
    // for a ring that is in order.
    for (const std::string& e : {ring_fault("input", s.in_start, s.in_size, s.s.in_head, s.s.in_tail),
                                 ring_fault("output", s.out_start, s.out_size, s.s.out_head, s.s.out_tail)})
        if (!e.empty())
            f.evidence.push_back(cx.ev(e + " at " + cx.when(*first), *first,
                                       {{"in_start", s.in_start}, {"in_size", s.in_size}, {"in_head", s.s.in_head},
                                        {"in_tail", s.s.in_tail}, {"out_start", s.out_start}, {"out_size", s.out_size},
                                        {"out_head", s.s.out_head}, {"out_tail", s.s.out_tail}}));
    // The span goes from the first bad capture to the last and may include good ones: bad at
    // captures 1 and 3 of 3 reads "outside at 2 of 3 captures" over 1 to 3.
    if (cx.n() > 1)
        f.evidence.push_back(cx.ev("outside at " + std::to_string(bad) + " of " + std::to_string(cx.n()) + " captures",
                                   Run{*first, *last}, {{"captures", int64_t(bad)}}));
    cx.status(f, Run{*first, *last}, "outside", "inside again");
}

void lock_held(Ctx& cx)
{
    const DriverView& v = cx.v();
    auto held = [&](size_t i) { return v.captures[i].master_lock != 0; };
    const char* what = "the driver holds its master lock across captures: no line-state request can be made";
    const char* check = "the driver is stuck with the lock taken: restart the driver (reboot the machine) and report its "
                        "version to the board's maker";
    // A lock seen once may be an ordinary short hold, so the only capture leads to an undecided
    // note and not to a fault.
    if (cx.n() == 1) {
        if (!held(0)) return;
        Finding& f = cx.add("the driver holds its master lock at the only capture", check);
        f.evidence.push_back(cx.ev("master_lock " + hex(v.captures[0].master_lock, 2) + "h at " + cx.when(0), 0,
                                   {{"master_lock", v.captures[0].master_lock}}));
        cx.undecided(f, 0, "the driver takes it for milliseconds at a time; a second capture a second later tells "
                           "whether it is held for good");
        return;
    }
    // Nothing but the lock byte matters, hence same() is true throughout. At least two captures in
    // a row must show it held; a hold seen at scattered single captures gives no finding.
    auto run = pick(runs(cx.n(), held, [](size_t, size_t) { return true; }), cx.n());
    if (!run) return;
    Finding& f = cx.add(what, check);
    f.evidence.push_back(cx.ev("master_lock " + hex(v.captures[run->first].master_lock, 2) + "h at " + cx.span(*run), *run,
                               {{"master_lock", v.captures[run->first].master_lock}}));
    cx.status(f, *run, "held", "free again");
}

// The master output queue's head, when the queue lies inside its ring.
bool master_inside(const DriverState& s)
{
    const uint16_t* q = s.master_out;  // start, size, head, tail
    // The conditions are those of ring_fault: a size, an end within the window, and both pointers
    // below the size. Without them the pointers cannot be compared in a useful way.
    return q[1] && uint32_t(q[0]) + q[1] <= DovikPortState::kWindowBytes && q[2] < q[1] && q[3] < q[1];
}

void board_silent(Ctx& cx)
{
    const DriverView& v = cx.v();
    const size_t n = cx.n();
    std::vector<Evidence> ev;
    std::optional<size_t> first, last;
    int silent = 0, stalled = 0;
    for (size_t i = 0; i < n; ++i) {
        int no_reply = 0, not_taken = 0;
        // Ports are counted by the result of their line-state request, and each capture with at
        // least one failure gets its own line of evidence.
        for (const DovikPortState& p : v.captures[i].dovik) {
            no_reply += p.line_result == kResultNoReply;
            not_taken += p.line_result == kResultQueueStalled;
        }
        silent += no_reply;
        stalled += not_taken;
        if (!no_reply && !not_taken) continue;
        if (!first) first = i;
        last = i;
        ev.push_back(cx.ev(cx.when(i) + ": " +
                               (no_reply ? count_of(uint64_t(no_reply), "port", "ports") + " \"No reply from board\"" : "") +
                               (no_reply && not_taken ? ", " : "") +
                               (not_taken ? count_of(uint64_t(not_taken), "port", "ports") + " \"Board queue stalled\"" : ""),
                           i, {{"no_reply", no_reply}, {"stalled", not_taken}}));
    }
    // The second sign, independent of the ports' results: the queue's head stays in place while
    // head and tail differ, over at least two captures. The board should move the head as it takes
    // requests.
    auto pending = pick(runs(
                            n, [&](size_t i) { return master_inside(v.captures[i]) && v.captures[i].master_out[2] != v.captures[i].master_out[3]; },
                            [&](size_t a, size_t b) { return v.captures[a].master_out[2] == v.captures[b].master_out[2]; }),
                        n);
    if (pending) {
        ev.push_back(cx.ev("master output queue head " + hex(v.captures[pending->first].master_out[2]) + ", tail " +
                               hex(v.captures[pending->last].master_out[3]) + " at " + cx.span(*pending) +
                               ": requests wait that the board does not take",
                           *pending, {{"head", v.captures[pending->first].master_out[2]}, {"tail", v.captures[pending->last].master_out[3]}}));
        // The span is widened to cover both signs, so the status speaks of the first and the last
        // capture at which either was seen.
        if (!first || pending->first < *first) first = pending->first;
        if (!last || pending->last > *last) last = pending->last;
    }
    if (!first) return;
    // A stalled queue, by result or by its pointers, means the request was not even taken; with
    // missing replies alone the board merely did not answer.
    Finding& f = cx.add(std::string("the board ") + (stalled || pending ? "does not take" : "does not answer") +
                            " the line-state request",
                        "the board's firmware has stopped (its message, its self-test): reload it or restart the "
                        "machine; if it comes back, the board");
    f.evidence = std::move(ev);
    cx.status(f, Run{*first, *last}, "silent", "answering again");
}

// The port's input or output stand-still: the consumer's pointer still while
// its queue holds data, in a run the port's own traffic does not explain.  A
// run of one interval is explained when the pointer moved at more than half
// of the port's other intervals (a slow consumer, not a stopped one).
template <class Fill, class Pos>
std::optional<Run> stand_still(const Ctx& cx, Fill fill, Pos pos)
{
    const size_t n = cx.n();
    // Needs a sample and data in the queue, since an empty queue whose pointer rests is simply
    // idle.
    auto have = [&](size_t i) { return cx.dp(i) && fill(*cx.dp(i)) > 0; };
    auto same = [&](size_t a, size_t b) { return pos(*cx.dp(a)) == pos(*cx.dp(b)); };
    std::vector<Run> kept;
    for (const Run& r : runs(n, have, same)) {
        // Two captures can fall between two reads of a slow consumer, so a run of one interval is
        // weighed against the port's other intervals. Longer runs are kept as they are.
        if (r.length() == 1) {
            size_t others = 0, moved = 0;
            for (size_t i = 1; i < n; ++i) {
                // The run's own interval is left out, as it would count against movement by
                // definition.
                if (i - 1 >= r.first && i <= r.last) continue;
                // An interval with a sample missing at either end shows nothing and is not
                // counted.
                if (!cx.dp(i - 1) || !cx.dp(i)) continue;
                ++others;
                moved += pos(*cx.dp(i - 1)) != pos(*cx.dp(i));
            }
            // With three other intervals, movement in two drops the run (4 > 3) and movement in
            // one keeps it (2 > 3 fails). With only two captures there are no others, 0 > 0 fails,
            // and the run is kept.
            if (2 * moved > others) continue;
        }
        kept.push_back(r);
    }
    return pick(kept, n);
}

std::optional<Run> input_still(const Ctx& cx)
{
    // The host is the consumer of input, so its pointer in_head is watched. The board's in_tail
    // may go on moving as more data arrives.
    return stand_still(cx, [](const DovikPortState& s) { return s.in_fill(); },
                       [](const DovikPortState& s) { return s.s.in_head; });
}

// The input stand-still, and whether a reader waits at each of its captures.
bool reader_waits_in(const Ctx& cx, Run r)
{
    // A single capture without a waiting reader is enough for false. The samples need no null
    // test, because the run was built from captures that have one.
    for (size_t i = r.first; i <= r.last; ++i)
        if (!cx.dp(i)->s.in_wait) return false;
    return true;
}

// Shared by two rules. The flag splits the cases between them, so a port's standing input is
// reported either as a waiting reader or as input not read, not as both.
void input_finding(Ctx& cx, bool waiting_reader)
{
    const size_t n = cx.n();
    const int port = cx.v().shown_port(cx.port);
    if (n == 1) {
        const DovikPortState* s = cx.dp(0);
        // Below an eighth of the ring nothing is said: in a ring of 1024 bytes, 127 waiting bytes
        // are ignored (1016 < 1024) and 128 are noted.
        if (!s || !s->in_fill() || s->in_fill() * kNoteShare < s->in_size || (s->s.in_wait != 0) != waiting_reader) return;
        std::string fill = std::to_string(s->in_fill()) + " of " + std::to_string(s->in_size) + " bytes";
        Finding& f = cx.add(fill + " wait in port " + std::to_string(port) + "'s input queue" +
                                (waiting_reader ? " while a reader waits in the driver" : ""),
                            "take a second capture: whether the queue moves tells a slow reader from a stopped one");
        f.evidence.push_back(cx.ev("host pointer " + hex(s->s.in_head) + ", board pointer " + hex(s->s.in_tail) + " at " +
                                       cx.when(0),
                                   0, {{"in_head", s->s.in_head}, {"in_tail", s->s.in_tail}, {"fill", s->in_fill()},
                                       {"size", s->in_size}}));
        cx.undecided(f, 0, "a second capture tells whether it moves");
        return;
    }
    auto run = input_still(cx);
    // Both rules come to the same run; the one whose flag does not match leaves the port to the
    // other.
    if (!run || reader_waits_in(cx, *run) != waiting_reader) return;
    // The fill reported is that of the run's last capture, the newest state, while the pointer
    // that stood still is read from its first.
    const DovikPortState &a = *cx.dp(run->first), &b = *cx.dp(run->last);
    std::string fill = std::to_string(b.in_fill()) + " of " + std::to_string(b.in_size) + " bytes";
    Finding& f = waiting_reader
                     ? cx.add("a reader waits in the driver while " + fill + " wait in the input queue",
                              "the driver does not give the waiting reader its data: restart the application on the "
                              "port; if it comes back, the driver's version")
                     : cx.add("input waits that the system does not read: " + fill + " in the input queue",
                              "the application on this port: hung, stopped or not started (the user's session), or the "
                              "port assigned to no one");
    f.evidence.push_back(cx.ev("host pointer " + hex(a.s.in_head) + " at " + cx.span(*run), *run, {{"in_head", a.s.in_head}}));
    // One place stays free so that a full ring differs from an empty one, whose pointers are
    // equal. A ring of 1024 bytes is therefore full at 1023.
    const bool full = b.in_fill() + 1 >= b.in_size;
    // The board's pointer is shown as a range when it moved, which tells the reader that input
    // kept arriving while nobody read it.
    f.evidence.push_back(cx.ev("board pointer " + hex(a.s.in_tail) + (a.s.in_tail == b.s.in_tail ? "" : " to " + hex(b.s.in_tail)) +
                                   "; " + fill + " waiting at " + cx.when(run->last) +
                                   (full ? " (the queue is full: further input is lost)" : ""),
                               *run,
                               {{"in_tail_first", a.s.in_tail}, {"in_tail", b.s.in_tail}, {"fill", b.in_fill()},
                                {"size", b.in_size}, {"full", full}}));
    if (waiting_reader) f.evidence.push_back(cx.ev("Reader Waits: Yes at each of these captures", *run));
    cx.status(f, *run, "stood still", "moving again");
}

void reader_waits(Ctx& cx) { input_finding(cx, true); }
void input_not_read(Ctx& cx) { input_finding(cx, false); }

// Whether the port's traffic shows the device's XOFF last, no XON after it
// (the last of the two in the bytes received).
bool xoff_last(const DovikPortState& s)
{
    // Without traffic the answer is no, which means only that no XOFF is known; output_not_sent
    // words its cause accordingly.
    if (!s.has_traffic) return false;
    // Searching from the end, the first flow-control byte met decides: 11h 13h 41h gives true, 13h
    // 11h gives false, and bytes with neither give false.
    for (size_t i = s.input.size(); i-- > 0;)
        if (s.input[i] == kXon || s.input[i] == kXoff) return s.input[i] == kXoff;
    return false;
}

// Whether the board silent rule finds the board of this driver silent (its
// replies are what a cause from the line state would need).
bool board_answers(const Ctx& cx)
{
    // One failed request on any port at any capture is enough, since the ports share the board.
    // The master queue that board_silent also looks at is not considered here.
    for (const DriverState& s : cx.v().captures)
        for (const DovikPortState& p : s.dovik)
            if (p.line_result == kResultNoReply || p.line_result == kResultQueueStalled) return false;
    return true;
}

void output_not_sent(Ctx& cx)
{
    const size_t n = cx.n();
    const int port = cx.v().shown_port(cx.port);
    if (n == 1) {
        const DovikPortState* s = cx.dp(0);
        // The same eighth of the ring as for input separates a queue worth a note from traffic on
        // its way.
        if (!s || !s->out_fill() || s->out_fill() * kNoteShare < s->out_size) return;
        std::string fill = std::to_string(s->out_fill()) + " of " + std::to_string(s->out_size) + " bytes";
        Finding& f = cx.add(fill + " wait in port " + std::to_string(port) + "'s output queue",
                            "take a second capture: whether the queue moves tells a slow line from a held one");
        f.evidence.push_back(cx.ev("board pointer " + hex(s->s.out_head) + ", host pointer " + hex(s->s.out_tail) + " at " +
                                       cx.when(0),
                                   0, {{"out_head", s->s.out_head}, {"out_tail", s->s.out_tail}, {"fill", s->out_fill()},
                                       {"size", s->out_size}}));
        cx.undecided(f, 0, "a second capture tells whether it moves");
        return;
    }
    // For output the board is the consumer, so its pointer out_head must stand still while data
    // waits.
    auto run = stand_still(cx, [](const DovikPortState& s) { return s.out_fill(); },
                           [](const DovikPortState& s) { return s.s.out_head; });
    if (!run) return;
    const DovikPortState &a = *cx.dp(run->first), &b = *cx.dp(run->last);
    std::string fill = std::to_string(b.out_fill()) + " of " + std::to_string(b.out_size) + " bytes";
    // The likely cause, from the line state the capture holds (its last reply in the run).
    const DovikPortState* line = nullptr;
    // Later replies replace earlier ones, so the cause rests on the newest line state within the
    // run. It stays null when no request was answered there.
    for (size_t i = run->first; i <= run->last; ++i)
        if (cx.dp(i)->line_result == kResultReplied) line = cx.dp(i);
    // The branches go from what the capture proves to what it only allows. The check text chosen
    // here also decides the grouping: ports held for different reasons get different texts and so
    // separate groups.
    std::string cause, check;
    // Three things must hold together: a reply, a port set to this handshaking, and the line down.
    // A line that is down but not used by the port does not hold its output.
    if (line && (line->prot & port_texts::kRtsCts) && (line->line_bits & port_texts::kLineCtsDown)) {
        cause = "CTS is down and the port uses RTS/CTS handshaking";
        check = "the device on the port holds its CTS down: off line, out of paper, switched off, or a cable without CTS";
    } else if (line && (line->prot & port_texts::kDtrDsr) && (line->line_bits & port_texts::kLineDsrDown)) {
        cause = "DSR is down and the port uses DTR/DSR handshaking";
        check = "the device on the port: switched off or not ready, or a cable without DSR";
    } else if ((b.prot & port_texts::kXonXoff) && xoff_last(b)) {
        cause = "the port uses XON/XOFF handshaking and the device sent XOFF (13h), no XON since";
        check = "the device on the port sent XOFF and no XON (busy, out of paper, off line)";
        cx.e.xoff_told.insert({cx.driver, cx.port});
    } else if (b.prot & port_texts::kXonXoff) {
        // The port could be held by an XOFF, but the traffic does not show one as the last
        // flow-control byte or was not captured, so the wording says "may".
        cause = "the port uses XON/XOFF handshaking: an XOFF from the device may hold it";
        check = "the device on the port sent XOFF and no XON (busy, out of paper), or it does not use XON/XOFF: the "
                "port's handshaking";
    } else if (line) {
        // A reply is there but explains nothing. The text still separates lines that are down
        // without being used from lines that are all up.
        cause = line->line_bits & kLineBits ? "no handshaking it uses is held (" + lines_text(line->line_bits) + ")"
                                            : "its lines are up (" + lines_text(line->line_bits) + ") and no handshaking holds it";
        check = "the board's firmware and the port's cable";
    } else if (!cx.dg.site.lines()) {
        // From here on no reply is known, and the branches tell why: the capture was made without
        // /L, the board fails its requests, or only this port went unanswered.
        cause = "the capture shows no cause (without /L it has no line state)";
        check = "the board's firmware and the port's cable; take a capture with /L for the line state";
    } else if (!board_answers(cx)) {
        cause = "the board does not answer the line-state request (board-silent), so the lines are not known";
        check = "the board's firmware: a board that stopped sends nothing";
    } else {
        cause = "the line-state request of this port got no reply in these captures";
        check = "the board's firmware and the port's cable";
    }
    // Marked whenever a line state was used, also when the cause named was not a line, so that
    // handshake_line adds no second finding for this port.
    if (line) cx.e.cause_told.insert({cx.driver, cx.port});
    Finding& f = cx.add("output that does not leave: " + fill + " in the output queue; " + cause, check);
    f.evidence.push_back(cx.ev("board pointer " + hex(a.s.out_head) + " at " + cx.span(*run), *run, {{"out_head", a.s.out_head}}));
    // The host's pointer is allowed to move: new output may be queued while the board sends none
    // of it.
    f.evidence.push_back(cx.ev("host pointer " + hex(a.s.out_tail) + (a.s.out_tail == b.s.out_tail ? "" : " to " + hex(b.s.out_tail)) +
                                   "; " + fill + " waiting at " + cx.when(run->last),
                               *run,
                               {{"out_tail_first", a.s.out_tail}, {"out_tail", b.s.out_tail}, {"fill", b.out_fill()},
                                {"size", b.out_size}}));
    if (line) f.evidence.push_back(cx.ev("line state " + lines_text(line->line_bits), *run, {{"line_bits", line->line_bits}}));
    // A waiting writer is worth mentioning only when the queue is full, at size - 1 bytes, because
    // that is what blocks it.
    if (b.s.out_wait && b.out_fill() + 1 >= b.out_size)
        f.evidence.push_back(cx.ev("Writer Waits: Yes, on a full queue", run->last));
    cx.status(f, *run, "stood still", "moving again");
}

void xoff_received(Ctx& cx)
{
    // Output-not-sent comes earlier in the table, so its marks are complete by now; a port whose
    // XOFF it named is not reported again.
    if (cx.e.xoff_told.count({cx.driver, cx.port})) return;
    // Data must be waiting as well, since an XOFF that holds back nothing has no effect yet.
    auto held = [&](size_t i) {
        const DovikPortState* s = cx.dp(i);
        return s && (s->prot & port_texts::kXonXoff) && s->out_fill() > 0 && xoff_last(*s);
    };
    const size_t n = cx.n();
    // Only the newest capture decides; an XOFF that was lifted before it is not reported.
    if (!held(n - 1)) return;
    // Walks back while the state is unbroken: held at captures 2, 3 and 4 of 4, the status says
    // since capture 2. The index cannot drop below 0, as that is tested first.
    size_t since = n - 1;
    while (since > 0 && held(since - 1)) --since;
    const DovikPortState& s = *cx.dp(n - 1);
    Finding& f = cx.add("the device sent XOFF and no XON since: output on this port is held (" +
                            std::to_string(s.out_fill()) + " of " + std::to_string(s.out_size) + " bytes in the output queue)",
                        "the device on the port sent XOFF and no XON (busy, out of paper, off line), or it does not use "
                        "XON/XOFF: the port's handshaking");
    f.evidence.push_back(cx.ev("the last flow-control byte received is XOFF (13h), at " + cx.when(n - 1) +
                                   "; the port uses XON/XOFF handshaking",
                               n - 1, {{"fill", s.out_fill()}, {"size", s.out_size}, {"mu_prot", s.prot}}));
    cx.status(f, Run{since, n - 1}, "held", "free again");
}

// The captures at which the port's line-state request was answered.
std::vector<size_t> replies(const Ctx& cx)
{
    // Ascending positions in the driver's list. Captures without a reply are left out, so two
    // neighbours here may lie several captures apart.
    std::vector<size_t> r;
    for (size_t i = 0; i < cx.n(); ++i)
        if (cx.dp(i) && cx.dp(i)->line_result == kResultReplied) r.push_back(i);
    return r;
}

// A line condition at the port's last reply: its finding's status is the
// run of replies, back from the last, at which it held.
template <class Cond>
std::optional<size_t> line_since(const Ctx& cx, const std::vector<size_t>& replied, Cond cond)
{
    // The newest reply decides. No reply at all, or a condition that has ended by then, means no
    // finding.
    if (replied.empty() || !cond(*cx.dp(replied.back()))) return std::nullopt;
    // With replies at 0, 2 and 3 and the condition true at 2 and 3, the result is 2. An unanswered
    // capture in between does not break the stretch, for it says nothing about the line.
    size_t k = replied.size() - 1;
    while (k > 0 && cond(*cx.dp(replied[k - 1]))) --k;
    return replied[k];
}

void line_status(const Ctx& cx, Finding& f, size_t since, size_t at)
{
    // Used in place of Ctx::status because the newest reply may be older than the last capture,
    // and the text must not claim more than was seen.
    f.from = cx.file_capture(since);
    f.to = cx.file_capture(at);
    // A duration is given only for a condition seen at two or more replies up to the last capture;
    // otherwise the text names the one reply it rests on.
    if (at + 1 == cx.n() && since != at)
        f.status_text = "still holding at the last capture: since " + cx.when(since) + ", for " +
                        secs(cx.dg.seconds[cx.v().captures[at].capture] - cx.dg.seconds[cx.v().captures[since].capture]);
    else
        f.status_text = "at " + cx.when(at) + (at + 1 == cx.n() ? ", the last capture" : ", the last reply");
}

void carrier_down(Ctx& cx)
{
    auto replied = replies(cx);
    // Carrier counts only on console ports; a port used otherwise may have CD down without a
    // finding from this rule.
    auto cond = [](const DovikPortState& s) { return s.console() && (s.line_bits & port_texts::kLineCdDown); };
    auto since = line_since(cx, replied, cond);
    if (!since) return;
    const DovikPortState& now = *cx.dp(replied.back());
    Finding& f = cx.add("carrier (CD) is down on a console port",
                        "the terminal on this port: switched off, its cable out, or the modem has hung up");
    f.evidence.push_back(cx.ev(lines_text(now.line_bits) + " at " + cx.when(replied.back()) + "; the port is a console",
                               replied.back(), {{"line_bits", now.line_bits}, {"mu_vs", now.vs}}));
    line_status(cx, f, *since, replied.back());
}

void handshake_line(Ctx& cx)
{
    // The row of output-not-sent has to come before this one in kRules, or the same line would be
    // reported twice for the port.
    if (cx.e.cause_told.count({cx.driver, cx.port})) return;
    auto replied = replies(cx);
    auto cts = [](const DovikPortState& s) { return (s.prot & port_texts::kRtsCts) && (s.line_bits & port_texts::kLineCtsDown); };
    auto dsr = [](const DovikPortState& s) { return (s.prot & port_texts::kDtrDsr) && (s.line_bits & port_texts::kLineDsrDown); };
    // Either line satisfies the condition, so a hold that passes from CTS to DSR between two
    // replies counts as one unbroken stretch.
    auto since = line_since(cx, replied, [&](const DovikPortState& s) { return cts(s) || dsr(s); });
    if (!since) return;
    const DovikPortState& now = *cx.dp(replied.back());
    // If both lines hold the port, CTS is the one named; the evidence lists all three lines.
    Finding& f = cx.add(std::string(cts(now) ? "CTS is down with RTS/CTS handshaking" : "DSR is down with DTR/DSR handshaking") +
                            ": output on this port is held",
                        "the device on the port: switched off, off line, or a cable without the line");
    f.evidence.push_back(cx.ev(lines_text(now.line_bits) + " at " + cx.when(replied.back()), replied.back(),
                               {{"line_bits", now.line_bits}, {"mu_prot", now.prot}}));
    line_status(cx, f, *since, replied.back());
}

void line_down(Ctx& cx)
{
    auto replied = replies(cx);
    // The counterpart of handshake_line: here the line is down and the port does not use it. A
    // port can appear under both rules, with one line used and the other not.
    auto dsr = [](const DovikPortState& s) { return (s.line_bits & port_texts::kLineDsrDown) && !(s.prot & port_texts::kDtrDsr); };
    auto cts = [](const DovikPortState& s) { return (s.line_bits & port_texts::kLineCtsDown) && !(s.prot & port_texts::kRtsCts); };
    auto since = line_since(cx, replied, [&](const DovikPortState& s) { return dsr(s) || cts(s); });
    if (!since) return;
    const DovikPortState& now = *cx.dp(replied.back());
    // DSR is named when both are down. CD is not judged here at all; the console rule looks at it.
    Finding& f = cx.add(std::string(dsr(now) ? "DSR" : "CTS") + " is down (no handshaking on the port uses it)",
                        "the device on the port is off, or its cable does not carry the line");
    f.evidence.push_back(cx.ev(lines_text(now.line_bits) + " at " + cx.when(replied.back()), replied.back(),
                               {{"line_bits", now.line_bits}, {"mu_prot", now.prot}}));
    line_status(cx, f, *since, replied.back());
}

void line_changes(Ctx& cx)
{
    auto replied = replies(cx);
    std::vector<Evidence> changes;
    for (size_t k = 1; k < replied.size(); ++k) {
        // The two states are combined with XOR, so only lines that differ give an entry. From CTS
        // down to DSR down makes two: "CTS came up" and "DSR went down".
        uint8_t was = cx.dp(replied[k - 1])->line_bits, is = cx.dp(replied[k])->line_bits;
        for (int b = 0; b < 3; ++b)
            if ((was ^ is) & kLineOrder[b])
                changes.push_back(cx.ev(std::string(kLineNames[b]) + (is & kLineOrder[b] ? " went down" : " came up") +
                                            " between " + cx.when(replied[k - 1]) + " and " + cx.when(replied[k]),
                                        Run{replied[k - 1], replied[k]}, {{"was", was}, {"is", is}}));
    }
    if (changes.empty()) return;
    Finding& f = cx.add("the line state changes between captures",
                        "a loose cable or connector, a device switched off and on, a modem dropping its line");
    // The range runs from the reply before the first change to the reply after the last one. The
    // status stays as add() set it.
    f.from = changes.front().from;
    f.to = changes.back().to;
    f.status_text = count_of(changes.size(), "change", "changes") + ", the last between " +
                    cx.dg.when(size_t(changes.back().from)) + " and " + cx.dg.when(size_t(changes.back().to));
    // The list is moved only now because the lines above still read its first and last entries.
    f.evidence = std::move(changes);
}

// The first byte of the message that is not text (control bytes other than
// CR, LF and tab, and 7Fh and above); -1 none.
long first_not_text(const std::string& m)
{
    for (size_t i = 0; i < m.size(); ++i) {
        // Cast before comparing: where char is signed, a byte from 80h up would be negative and
        // count as a control byte.
        auto u = uint8_t(m[i]);
        if ((u < 0x20 && u != '\r' && u != '\n' && u != '\t') || u >= 0x7F) return long(i);
    }
    return -1;
}

void board_message(Ctx& cx)
{
    const DriverState& last = cx.last();
    const long bad = first_not_text(last.message);
    // A message is in order only when it was captured, is not empty, has its end and is pure text;
    // everything else is reported below.
    if (last.has_message && !last.message.empty() && last.message_ends && bad < 0) return;
    // The first reason that applies is named. A message that has no end and also holds a bad byte
    // reads "without its end", and the evidence still gives the bad byte.
    std::string why = !last.has_message   ? "not in the capture"
                      : last.message.empty() ? "empty"
                      : !last.message_ends   ? "without its end (no NUL in the board's window)"
                                             : "not text (control or non-ASCII bytes)";
    Finding& f = cx.add("the board's message is " + why,
                        "the board's firmware did not start or its memory is overwritten: the firmware version, the "
                        "board's memory address against other adapters");
    std::vector<std::pair<std::string, int64_t>> values = {{"offset", last.message_at}, {"bytes", int64_t(last.message.size())}};
    std::string at;
    // Position and value of the byte are added only if there is one; with -1 the index would be
    // out of range.
    if (bad >= 0) {
        values.push_back({"first_not_text", bad});
        values.push_back({"byte", uint8_t(last.message[size_t(bad)])});
        at = "; byte " + std::to_string(bad) + " is " + hex(uint8_t(last.message[size_t(bad)]), 2) + "h";
    }
    f.evidence.push_back(cx.ev("message at window offset " + hex(last.message_at) + ": " +
                                   count_of(last.message.size(), "byte", "bytes") + at + " at " + cx.when(cx.n() - 1),
                               cx.n() - 1, std::move(values)));
    f.from = f.to = int(last.capture);
    f.status_text = "at " + cx.when(cx.n() - 1) + ", the last capture";
}

// --- the Veldrane driver --------------------------------------------------

// VELDRAX's blocked reasons, in the order it tests them.
struct Blocked {
    // Which of the diagnostic bytes to look in; bit is the mask to test in it.
    int byte;
    uint8_t bit;
    const char* shown;  // as the table shows it
    const char* what;
    const char* check;
};
// The order matters: if several bits are set, the first row that matches is the reason given. With
// 40h and 80h both set in byte 1, DCD is named and DSR is not.
constexpr Blocked kBlocked[] = {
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

int blocked_reason(const VeldranePortState& s)
{
    // The value -1 has two meanings, no reason bit set and no answer to the query. Callers cannot
    // tell these apart.
    if (!s.diag_asked || s.diag_result != kDiagAnswered) return -1;
    for (int r = 0; r < int(std::size(kBlocked)); ++r)
        if (s.diag[size_t(kBlocked[r].byte)] & kBlocked[r].bit) return r;
    return -1;
}

void port_blocked(Ctx& cx)
{
    const size_t n = cx.n();
    auto have = [&](size_t i) { return cx.vp(i) && blocked_reason(*cx.vp(i)) >= 0; };
    std::optional<Run> run;
    // A single capture is enough for this rule, as the bits state the block directly and no
    // movement has to be compared.
    if (n == 1) {
        if (have(0)) run = Run{0, 0};
    } else {
        // In a series the same reason must appear at two captures in a row. A block seen only once
        // is passed over, and a change of reason starts a new run.
        run = pick(runs(n, have, [&](size_t a, size_t b) { return blocked_reason(*cx.vp(a)) == blocked_reason(*cx.vp(b)); }), n);
    }
    if (!run) return;
    const VeldranePortState& a = *cx.vp(run->first);
    const VeldranePortState& s = *cx.vp(run->last);
    const Blocked& r = kBlocked[blocked_reason(s)];
    // Only the two ends of the run are compared. For a single capture they are the same sample,
    // which is why "(not moving)" also requires n > 1.
    const bool still = a.space == s.space && a.tx_count == s.tx_count;
    Finding& f = cx.add(r.what, r.check);
    f.evidence.push_back(cx.ev(std::string("Transmit Blocked \"") + r.shown + "\" at " + cx.span(*run), *run));
    f.evidence.push_back(cx.ev("diagnostic bytes " + hex(s.diag[0], 2) + " " + hex(s.diag[1], 2) + " " + hex(s.diag[2], 2) +
                                   " " + hex(s.diag[3], 2) + "; Trans Space " + hex(s.space) + ", Trans Count " +
                                   hex(s.tx_count) + (still && n > 1 ? " (not moving)" : ""),
                               run->last,
                               {{"diag0", s.diag[0]}, {"diag1", s.diag[1]}, {"diag2", s.diag[2]}, {"diag3", s.diag[3]},
                                {"space", s.space}, {"tx_count", s.tx_count}}));
    cx.status(f, *run, "blocked", "free again");
}

// The room of an empty transmit buffer: the most any port of the driver
// shows at any capture, and at least an idle port's 400h.
uint16_t empty_room(const DriverView& v)
{
    // Starting at 400h keeps the estimate useful when no port is idle. If the ports show 380h,
    // 400h and 7FCh, the room is 7FCh.
    uint16_t m = kVeldraneEmptyRoom;
    for (const DriverState& s : v.captures)
        for (size_t p = 0; p < s.veldrane.size() && p < s.nports; ++p)
            if (s.veldrane[p].read) m = std::max(m, s.veldrane[p].space);
    return m;
}

void transmit_stuck(Ctx& cx)
{
    const size_t n = cx.n();
    const uint16_t room = empty_room(cx.v());
    // Ports with a known reason are left to port_blocked, so one port is not reported by both
    // rules at the same capture.
    auto waiting = [&](size_t i) { return cx.vp(i) && blocked_reason(*cx.vp(i)) < 0 && cx.vp(i)->space < room; };
    const char* check = "the device on the port and its flow control (the driver gives no blocked reason): its cable, "
                        "its handshaking settings";
    if (n == 1) {
        // Nothing is noted below an eighth of the room, so 127 of 1024 waiting bytes are passed
        // over. The subtraction cannot go below 0, since waiting() has made sure that space is
        // less than room.
        if (!waiting(0) || uint32_t(room - cx.vp(0)->space) * kNoteShare < room) return;
        const VeldranePortState& s = *cx.vp(0);
        Finding& f = cx.add(count_of(uint64_t(room - s.space), "byte waits", "bytes wait") + " to be sent on port " +
                                std::to_string(cx.v().shown_port(cx.port)),
                            "take a second capture: whether the counters move tells a busy port from a stuck one");
        f.evidence.push_back(cx.ev("Trans Space " + hex(s.space) + " (of " + hex(room) + " on an idle port), Trans Count " +
                                       hex(s.tx_count) + " at " + cx.when(0),
                                   0, {{"space", s.space}, {"room", room}, {"tx_count", s.tx_count}}));
        cx.undecided(f, 0, "a second capture tells whether it moves");
        return;
    }
    // Both counters have to stay the same from one capture to the next; if either changes, the
    // port is still sending or being fed, and the run ends.
    auto run = pick(runs(n, waiting,
                         [&](size_t a, size_t b) {
                             return cx.vp(a)->space == cx.vp(b)->space && cx.vp(a)->tx_count == cx.vp(b)->tx_count;
                         }),
                    n);
    if (!run) return;
    const VeldranePortState& s = *cx.vp(run->last);
    Finding& f = cx.add("transmit space stuck: " + count_of(uint64_t(room - s.space), "byte waits", "bytes wait") +
                            " to be sent and none leave",
                        check);
    f.evidence.push_back(cx.ev("Trans Space " + hex(s.space) + " (of " + hex(room) + " on an idle port), Trans Count " +
                                   hex(s.tx_count) + " at " + cx.span(*run),
                               *run, {{"space", s.space}, {"room", room}, {"tx_count", s.tx_count}}));
    cx.status(f, *run, "stuck", "moving again");
}

// The rules, most serious first within a severity: the order of the findings.
const RuleRow kRules[] = {
    {{"not-multiuser", Finding::kFault, 0, Scope::site, "the system's version probe",
      "the machine runs plain DOS, not the multiuser system"},
     not_multiuser, 0},
    {{"no-driver", Finding::kFault, 0, Scope::site, "the drivers MPSNAP found, the device chain's names",
      "no Dovik or Veldrane driver in the device chain"},
     no_driver, 0},
    {{"two-drivers", Finding::kWarning, 0, Scope::site, "the device chain's names",
      "two drivers of one kind in the device chain: the monitors see only the first"},
     two_drivers, 0},
    {{"chain-end", Finding::kFault, 0, Scope::site, "how the walk of the device chain ended",
      "the device chain does not end, or loops back"},
     chain_end, 0},
    {{"port-count", Finding::kFault, 0, Scope::driver, "the driver's port count (nports) at the last capture",
      "the driver reports no ports, or more than its tables hold"},
     port_count, 0},
    {{"pointer-outside", Finding::kFault, 0, Scope::dovik_port, "each port's sample and its rings in the board window",
      "a queue pointer lies outside its ring"},
     pointer_outside, 0},
    {{"lock-held", Finding::kFault, kNeedsCaptures, Scope::dovik_driver, "the driver's master_lock byte",
      "the driver holds its master lock across captures"},
     lock_held, 0},
    {{"board-silent", Finding::kFault, kNeedsLines, Scope::dovik_driver,
      "the line-state results and the master output queue", "the board does not answer or take the line-state request"},
     board_silent, 0},
    {{"reader-waits", Finding::kFault, kNeedsCaptures, Scope::dovik_port,
      "the input queue's fill, its host pointer and input_wait", "a reader waits in the driver while input waits"},
     reader_waits, kInputRing},
    {{"input-not-read", Finding::kFault, kNeedsCaptures, Scope::dovik_port, "the input queue's fill and its host pointer",
      "input waits that the system does not read"},
     input_not_read, kInputRing},
    {{"output-not-sent", Finding::kFault, kNeedsCaptures, Scope::dovik_port,
      "the output queue's fill, its board pointer, the handshaking and the line state", "output that does not leave"},
     output_not_sent, kOutputRing},
    {{"carrier-down", Finding::kFault, kNeedsLines, Scope::dovik_port, "the last line-state reply and mu_vs",
      "carrier (CD) is down on a console port"},
     carrier_down, 0},
    {{"handshake-line", Finding::kFault, kNeedsLines, Scope::dovik_port, "the last line-state reply and mu_prot",
      "the line of the port's handshaking is down: output is held"},
     handshake_line, 0},
    {{"xoff-received", Finding::kFault, kNeedsTraffic, Scope::dovik_port,
      "the bytes the port received (its traffic), mu_prot and the output queue's fill",
      "the device sent XOFF and no XON since: output on this port is held"},
     xoff_received, kOutputRing},
    {{"port-blocked", Finding::kFault, 0, Scope::veldrane_port, "the diagnostic query's four bytes",
      "transmission blocked, for the reason VELDRAX shows"},
     port_blocked, 0},
    {{"transmit-stuck", Finding::kFault, kNeedsCaptures, Scope::veldrane_port,
      "transmit_space and transmit_counter", "transmit space stuck: bytes wait to be sent and none leave"},
     transmit_stuck, 0},
    {{"line-down", Finding::kWarning, kNeedsLines, Scope::dovik_port, "the last line-state reply and mu_prot",
      "DSR or CTS is down on a port whose handshaking does not use it"},
     line_down, 0},
    {{"line-changes", Finding::kWarning, kNeedsLines | kNeedsCaptures, Scope::dovik_port,
      "the line-state replies of successive captures", "the line state changes between captures"},
     line_changes, 0},
    {{"board-message", Finding::kWarning, 0, Scope::dovik_driver, "the board's message at the last capture",
      "the board's message is missing, empty, without its end or not text"},
     board_message, 0},
    {{"damaged-values", Finding::kWarning, 0, Scope::site,
      "the values the capture reader lists as a damaged site's (what a replay refuses)",
      "values of a damaged site that a replay cannot rebuild"},
     damaged_values, 0},
};
const size_t kRuleCount = std::size(kRules);

const std::vector<RuleInfo>& infos()
{
    // Built on the first call and kept until the program ends, so the span and the pointers given
    // out by diagnosis_rules and find_rule stay valid.
    static const std::vector<RuleInfo> v = [] {
        std::vector<RuleInfo> r;
        for (const RuleRow& row : kRules) r.push_back(row.info);
        return r;
    }();
    return v;
}

bool scope_kind(Scope s, uint8_t kind)
{
    switch (s) {
    case Scope::driver: return true;
    case Scope::dovik_driver:
    case Scope::dovik_port: return kind == kKindDovik;
    case Scope::veldrane_driver:
    case Scope::veldrane_port: return kind == kKindVeldrane;
    // Site rules are run before the loop over the drivers, so no driver kind matches them.
    case Scope::site: return false;
    }
    return false;
}

// Why the needs are not met, and the MPSNAP command that meets them.
std::string why_not(uint8_t missing)
{
    // Missing captures and lines give "needs 2 captures and /L"; missing captures and traffic give
    // "needs 2 captures; /P: no traffic". The last part names an option to leave out, so it is not
    // joined with "and".
    std::string s;
    if (missing & kNeedsCaptures) s = "needs 2 captures";
    if (missing & kNeedsLines) s += std::string(s.empty() ? "needs " : " and ") + "/L";
    if (missing & kNeedsTraffic) s += std::string(s.empty() ? "" : "; ") + "/P: no traffic";
    return s;
}

std::string command_for(const SiteState& s, uint8_t missing)
{
    // The new series is not shorter than the old one, and both numbers are at least 1 even if the
    // capture recorded 0.
    unsigned count = std::max<unsigned>(1, std::max<unsigned>(s.count, unsigned(s.captures)));
    // Three captures are proposed although two satisfy the rules: one more interval helps to tell
    // slow from stopped. A single capture with interval 0 gives "MPSNAP /N:3 /I:1".
    if (missing & kNeedsCaptures) count = std::max(count, 3u);
    std::string c = "MPSNAP /N:" + std::to_string(count) + " /I:" + std::to_string(std::max<unsigned>(1, s.interval));
    // Options of the first capture are kept so that the new one shows no less. /P is dropped only
    // when traffic is what was missing.
    if (s.lines() || (missing & kNeedsLines)) c += " /L";
    if (s.private_() && !(missing & kNeedsTraffic)) c += " /P";
    return c;
}

// Why a port's line state is not known though the capture asked for it
// (/L): what its request came to at the last capture; "" when a capture
// holds its reply.
std::string no_reply(const DriverView& v, size_t port)
{
    int last = -1;
    for (const DriverState& s : v.captures) {
        if (port >= s.dovik.size()) continue;
        // One reply anywhere in the series is enough for the line rules to work with, so earlier
        // or later failures do not matter.
        if (s.dovik[port].line_result == kResultReplied) return "";
        last = s.dovik[port].line_result;
    }
    // The newest result is the one explained. A value not listed here, or a port that is in no
    // table, falls through to the empty string and the rule is applied.
    switch (last) {
    case kResultLockHeld: return "no line-state reply: \"Lock held by driver\"";
    case kResultQueueStalled: return "no line-state reply: \"Board queue stalled\"";
    case kResultNoReply: return "no line-state reply: \"No reply from board\"";
    case kResultNotAsked: return "its line state was not asked (a key waited while MPSNAP ran)";
    }
    return "";
}

void add_not_applied(Diagnosis& dg, const RuleRow& row, int driver, int port, std::string why, std::string command)
{
    // A driver or port of -1 means that the entry holds for the site or for the whole driver; a
    // port given here is the number shown to the user.
    dg.not_applied.push_back({row.info.name, driver, port, std::move(why), std::move(command)});
}

// Findings alike but for the port, one group; the groups in the order of
// their first finding, the findings then in the groups' order.
void group(Diagnosis& dg, std::vector<std::pair<size_t, Finding>>& found)
{
    // The sort is stable, so findings equal in all four keys, such as two from one site rule, keep
    // the order in which they were added.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        // Lower values sort first, which puts faults before warnings and notes. Cleared and
        // undecided findings have already been lowered and so come after the faults.
        if (a.second.severity != b.second.severity) return a.second.severity < b.second.severity;
        if (a.first != b.first) return a.first < b.first;
        if (a.second.driver != b.second.driver) return a.second.driver < b.second.driver;
        return a.second.port < b.second.port;
    });
    std::vector<std::vector<size_t>> groups;
    auto alike = [&](const Finding& a, const Finding& b) {
        // (The severity follows from the rule and the status.)
        return a.rule == b.rule && a.driver == b.driver && a.status == b.status && a.check == b.check && a.port >= 0 &&
               b.port >= 0;
    };
    for (size_t i = 0; i < found.size(); ++i) {
        // Comparing with the first member is enough, because membership means being equal to it.
        // The port must be 0 or more on both sides, so findings for a site or a whole driver stay
        // alone.
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const std::vector<size_t>& m) { return alike(found[m.front()].second, found[i].second); });
        if (g == groups.end()) groups.push_back({i});
        else g->push_back(i);
    }
    for (const auto& m : groups) {
        FindingGroup g;
        for (size_t i : m) {
            // The size before the push is the index the finding is about to get. If sorted
            // findings 0 and 2 belong together and 1 does not, they are stored as 0, 2, 1 with the
            // groups {0, 1} and {2}.
            g.members.push_back(dg.findings.size());
            // Moving is allowed because each index was put into exactly one group, so no finding
            // is used again afterwards.
            dg.findings.push_back(std::move(found[i].second));
        }
        dg.groups.push_back(std::move(g));
    }
}

}  // namespace

std::span<const RuleInfo> diagnosis_rules() { return infos(); }

const RuleInfo* find_rule(std::string_view name)
{
    for (const RuleInfo& r : infos())
        if (name == r.name) return &r;
    // An unknown name gives null, which the text output tests before it uses the rule's
    // description.
    return nullptr;
}

std::string scope_text(Scope s)
{
    switch (s) {
    case Scope::site: return "the site";
    case Scope::driver: return "each driver";
    case Scope::dovik_driver: return "the Dovik driver";
    case Scope::dovik_port: return "each Dovik port";
    case Scope::veldrane_driver: return "the Veldrane driver";
    case Scope::veldrane_port: return "each Veldrane port";
    }
    return "";
}

// The needs are joined with commas, so captures and lines together give "2 captures, /L"; a rule
// without needs gives an empty string.
std::string needs_text(uint8_t needs)
{
    std::string s;
    if (needs & kNeedsCaptures) s += "2 captures";
    if (needs & kNeedsLines) s += std::string(s.empty() ? "" : ", ") + "/L";
    if (needs & kNeedsTraffic) s += std::string(s.empty() ? "" : ", ") + "traffic (not /P)";
    return s;
}

// Fills in the remarks, the findings, the groups and the list of rules not applied. Each row is
// tried against each driver of its kind and, where its scope asks for it, each port; whatever
// stops it there is recorded, so that silence is not taken for a good result.
void apply_rules(Diagnosis& dg)
{
    Engine e{dg, {}, {}};
    const SiteState& site = dg.site;
    if (site.stopped_early)
        dg.remarks.push_back("the series was stopped by Esc after " + count_of(site.captures, "capture", "captures") +
                             " of the " + std::to_string(site.count) + " asked for (/N:" + std::to_string(site.count) + ")");
    if (site.private_())
        dg.remarks.push_back("taken with /P: no traffic bytes and no last characters received and sent");
    // The rows must run in table order, one finished for all drivers and ports before the next.
    // Pointer-outside has to precede the ring rules, and output-not-sent the two rules that read
    // its marks.
    for (size_t row = 0; row < kRuleCount; ++row) {
        const RuleRow& r = kRules[row];
        if (r.info.scope == Scope::site) {
            Ctx cx{e, dg, row};
            r.check(cx);
            continue;
        }
        for (size_t di = 0; di < dg.drivers.size(); ++di) {
            const DriverView& v = dg.drivers[di];
            if (v.captures.empty() || !scope_kind(r.info.scope, v.kind)) continue;
            // Built for each driver, since a driver may be present in fewer captures than the file
            // holds. Traffic counts as present unless the capture was taken with /P.
            const uint8_t have = (v.captures.size() >= 2 ? kNeedsCaptures : 0) | (site.lines() ? kNeedsLines : 0) |
                                 (site.private_() ? 0 : kNeedsTraffic);
            const uint8_t missing = r.info.needs & ~have;
            // The entry is made even if the rule still runs for a note: with a single capture,
            // output-not-sent is listed as not applied and may also report a full queue.
            if (missing) add_not_applied(dg, r, int(di), -1, why_not(missing), command_for(site, missing));
            // Without its data a rule has nothing to read; with one capture
            // where it needs two, it may still say what it sees (a note).
            if (missing & ~kNeedsCaptures) continue;
            const bool per_port = r.info.scope == Scope::dovik_port || r.info.scope == Scope::veldrane_port;
            if (!per_port) {
                Ctx cx{e, dg, row, int(di)};
                r.check(cx);
                continue;
            }
            // One capture without the window is enough to rule out ring checks, because start and
            // size come from it and the series is compared as a whole.
            const bool window = std::all_of(v.captures.begin(), v.captures.end(), [](const DriverState& s) { return s.window; });
            // Pointer-outside is named separately because its rings field is 0: it has to run on
            // damaged rings, but it cannot do without the window either.
            if (v.kind == kKindDovik && !window && (r.rings || r.check == pointer_outside)) {
                add_not_applied(dg, r, int(di), -1, "the board window record is not in the capture", "");
                continue;
            }
            // The smaller of the table's ports and the number the driver reports, so an absurd
            // port count does not lead past the tables.
            const size_t served = std::min<size_t>(v.ports(), v.captures.back().nports);
            for (size_t p = 0; p < served; ++p) {
                // A damaged ring stops only the rules that read that ring; a bad input ring still
                // leaves the output rules for the same port in force.
                if (r.rings && (damaged_rings(v, p) & r.rings)) {
                    add_not_applied(dg, r, int(di), v.shown_port(p),
                                    std::string("its ") + (damaged_rings(v, p) & r.rings & kInputRing ? "input" : "output") +
                                        " ring lies outside its bounds (pointer-outside)",
                                    "");
                    // The rule's name is also added to the port's pointer-outside finding, so the
                    // report tells there what could not be judged. That finding exists already, as
                    // its row comes earlier.
                    for (auto& [frow, f] : e.found)
                        if (f.rule == std::string_view("pointer-outside") && f.driver == int(di) && f.port == v.shown_port(p))
                            f.not_applied.push_back(r.info.name);
                    continue;
                }
                if (r.info.needs & kNeedsLines) {
                    // Without a reply a line rule would find nothing and stay quiet, which would
                    // look like a good result; the reason is recorded instead.
                    std::string why = no_reply(v, p);
                    if (!why.empty()) {
                        add_not_applied(dg, r, int(di), v.shown_port(p), why, "");
                        continue;
                    }
                }
                Ctx cx{e, dg, row, int(di), p};
                r.check(cx);
            }
        }
    }
    // Comes last, since sorting mixes the rules and moves the findings out of the engine's list.
    group(dg, e.found);
}

}  // namespace simpc
