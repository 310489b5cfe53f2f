/*
 * Turns a finished Diagnosis into plain text and into a JSON document. Both walk the same groups,
 * whose members are indices into the list of findings, so group numbers and the verdict sentence
 * agree between the two. The text folds what the ports of a group share into one line, while the
 * JSON gives each finding in full. Driver dates, the board's message and the names in the device
 * chain pass through capture_text first, because JSON strings have to be valid UTF-8. The
 * diagnosis itself is only read.
 */
#include "simpc/desk/diagnose_output.h"

#include <algorithm>
#include <cstdio>

#include "simpc/capture/capture.h"
#include "simpc/machine/hex.h"
#include "simpc/machine/cp437.h"

namespace simpc {

namespace {

using json = nlohmann::json;

// One decimal is kept, so 2.04 becomes "2.0 s"; snprintf cuts the text at the buffer's size and
// does not write past it.
std::string secs(double s)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", s);
    return b;
}

// Only exactly 1 takes the singular, so an empty count reads "0 ports".
std::string count_of(size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// Whatever is neither fault nor warning comes out as a note; severity_key makes the same choice in
// lower case for the JSON.
const char* severity_word(Finding::Severity s)
{
    return s == Finding::kFault ? "FAULT" : s == Finding::kWarning ? "WARNING" : "NOTE";
}
const char* severity_key(Finding::Severity s) { return s == Finding::kFault ? "fault" : s == Finding::kWarning ? "warning" : "note"; }
const char* status_key(Finding::Status s) { return s == Finding::kHolds ? "holds" : s == Finding::kCleared ? "cleared" : "undecided"; }

// The verdict: "nothing wrong found", "1 fault (16 ports), 2 warnings", ...
std::string verdict_text(const Diagnosis& d)
{
    // The severity is the index here and in the two word tables below, so its values must stay 0
    // for fault, 1 for warning and 2 for note.
    size_t groups[3] = {}, ports[3] = {};
    for (const FindingGroup& g : d.groups) {
        // One member speaks for the whole group, since findings are grouped only when their
        // severity agrees. A group must have at least one member, or front() has nothing to
        // return.
        const Finding& f = d.findings[g.members.front()];
        ++groups[f.severity];
        ports[f.severity] += g.members.size();
    }
    static const char* const one[] = {"fault", "warning", "note"};
    static const char* const many[] = {"faults", "warnings", "notes"};
    std::string s;
    for (int k = 0; k < 3; ++k) {
        if (!groups[k]) continue;
        s += (s.empty() ? "" : ", ") + count_of(groups[k], one[k], many[k]);
        // The port count appears only when it says more than the group count: one fault group of
        // 16 ports gives "1 fault (16 ports)", two groups of one port each give just "2 faults".
        if (ports[k] > groups[k]) s += " (" + std::to_string(ports[k]) + " ports)";
    }
    size_t rules = 0;
    std::vector<std::string> seen;
    // A rule can be listed once a port or driver; it is counted by name, so one rule skipped at
    // eight ports adds 1 to the total, not 8.
    for (const NotApplied& n : d.not_applied)
        if (std::find(seen.begin(), seen.end(), n.rule) == seen.end()) seen.push_back(n.rule), ++rules;
    // In the unsure case s may still hold notes, which gives for example "no fault or warning; 1
    // note; 2 rules not applied".
    switch (d.verdict()) {
    case Diagnosis::kClean: return "nothing wrong found, every rule applied";
    case Diagnosis::kWrong: return s + (rules ? "; " + count_of(rules, "rule", "rules") + " not applied" : "");
    case Diagnosis::kUnsure:
        return "no fault or warning" + (s.empty() ? std::string() : "; " + s) +
               (rules ? "; " + count_of(rules, "rule", "rules") + " not applied" : "");
    }
    return s;
}

// The not-applied lines of the text: a port's rules alike in why and
// command on one line, then ports alike in rules, why and command on one.
std::vector<std::string> not_applied_lines(const Diagnosis& d)
{
    // A line has at least one port entry from the moment it is made, so front() is valid on it
    // throughout.
    struct Line {
        int driver;
        std::vector<int> ports;  // -1: every port
        std::string why, command;
        std::vector<std::string> rules;
    };
    std::vector<Line> lines;
    // First pass: entries that differ only in the rule are joined. Each line still has a single
    // port here, so comparing front() is enough, and a rule named twice for the same line is kept
    // once.
    for (const NotApplied& n : d.not_applied) {
        auto it = std::find_if(lines.begin(), lines.end(), [&](const Line& l) {
            return l.driver == n.driver && l.ports.front() == n.port && l.why == n.why && l.command == n.command;
        });
        if (it == lines.end()) lines.push_back({n.driver, {n.port}, n.why, n.command, {n.rule}});
        else if (std::find(it->rules.begin(), it->rules.end(), n.rule) == it->rules.end()) it->rules.push_back(n.rule);
    }
    std::vector<Line> merged;
    // Second pass: ports whose lines match in everything else are joined. The rule lists are
    // compared in order, which works because entries arrive in the order of the rule table. A line
    // for a whole driver (-1) stays by itself.
    for (Line& l : lines) {
        auto it = std::find_if(merged.begin(), merged.end(), [&](const Line& m) {
            return m.driver == l.driver && m.ports.front() >= 0 && l.ports.front() >= 0 && m.why == l.why &&
                   m.command == l.command && m.rules == l.rules;
        });
        if (it == merged.end()) merged.push_back(std::move(l));
        else it->ports.push_back(l.ports.front());
    }
    std::vector<std::string> out;
    for (const Line& l : merged) {
        std::string rules, where = l.driver < 0 ? "the site" : d.drivers[size_t(l.driver)].name();
        for (const std::string& r : l.rules) rules += (rules.empty() ? "" : ", ") + r;
        if (l.ports.front() >= 0) {
            where += l.ports.size() == 1 ? ", port " : ", ports ";
            // Neighbouring port numbers shrink to a range: 1, 2, 3, 5 is written "1 to 3, 5",
            // while a pair such as 1, 2 stays "1, 2". Here j runs ahead to the end of the range
            // and i continues just after it.
            for (size_t i = 0; i < l.ports.size();) {
                size_t j = i;
                while (j + 1 < l.ports.size() && l.ports[j + 1] == l.ports[j] + 1) ++j;
                where += (i ? ", " : "") + std::to_string(l.ports[i]);
                if (j > i) where += (j == i + 1 ? ", " : " to ") + std::to_string(l.ports[j]);
                i = j + 1;
            }
        }
        // The command is added only where a new capture can help, and its wording follows the
        // number of rules: "lets it apply" for one, "lets them apply" for several.
        out.push_back(rules + " (" + where + "): " + l.why +
                      (l.command.empty() ? "" : "; " + l.command + (l.rules.size() == 1 ? " lets it apply" : " lets them apply")));
    }
    return out;
}

}  // namespace

std::string capture_text(const std::string& bytes)
{
    std::string o;
    // Control bytes and 7Fh are converted too, so a line end inside a captured string cannot break
    // a line of the report. The cast to uint8_t keeps bytes from 80h up positive where char is
    // signed.
    for (char c : bytes) {
        auto u = uint8_t(c);
        if (u >= 0x20 && u < 0x7F) o += c;
        else o += cp437_utf8(u);
    }
    return o;
}

std::string diagnosis_text(const Diagnosis& d)
{
    const SiteState& site = d.site;
    std::string o = site.name + ": " + count_of(site.captures, "capture", "captures");
    // The last entry of seconds is printed as the whole span, which relies on the times being
    // counted from the first capture. With a single capture there is no span to give.
    if (site.captures > 1) o += " over " + secs(d.seconds.back());
    if (!d.clock(0).empty()) o += " from " + d.clock(0);
    o += ", " + d.system() + "; " + verdict_text(d) + "\n";
    // Port count and date come from the driver's latest capture; a driver without captures is
    // listed with "0 ports" and no date.
    for (const DriverView& v : d.drivers)
        o += "  " + v.name() + ": " + count_of(v.captures.empty() ? 0 : v.captures.back().nports, "port", "ports") +
             (v.captures.empty() || v.captures.back().date.empty()
                  ? ""
                  : ", " + std::string(v.kind == capture::kDovik ? "date " : "revision ") + capture_text(v.captures.back().date)) +
             "\n";
    for (const std::string& r : d.remarks) o += "  " + r + "\n";
    for (size_t gi = 0; gi < d.groups.size(); ++gi) {
        const FindingGroup& g = d.groups[gi];
        const Finding& f = d.findings[g.members.front()];
        // Ports of one group may differ in their wording, for instance in the number of bytes
        // waiting. The heading then uses the rule's general text and each port's own sentence
        // follows on its own line.
        bool same_what = true;
        for (size_t m : g.members) same_what &= d.findings[m].what == f.what;
        const RuleInfo* info = find_rule(f.rule);
        o += "\n" + std::to_string(gi + 1) + ". " + severity_word(f.severity) + " " + d.place(g) + ": " +
             (same_what ? f.what : std::string(info ? info->text : f.what)) + " [" + f.rule + "]\n";
        const bool one = g.members.size() == 1;
        bool same_status = true;
        for (size_t m : g.members) same_status &= d.findings[m].status_text == f.status_text;
        // A status common to the whole group is printed once here; differing ones are printed port
        // by port in the loop below.
        if (same_status && !f.status_text.empty()) o += "   " + f.status_text + "\n";
        for (size_t m : g.members) {
            const Finding& x = d.findings[m];
            const std::string who = one ? "" : "port " + std::to_string(x.port) + ": ";
            if (!same_what) o += "   " + who + x.what + "\n";
            if (!same_status && !x.status_text.empty()) o += "   " + who + x.status_text + "\n";
            for (size_t k = 0; k < x.evidence.size(); ++k) {
                // Evidence is compared by position: item k is shared when item k of each member
                // has the same text. With ports 1 to 3 agreeing on item 0 and not on item 1, item
                // 0 is printed once without a port and item 1 three times, each with its port.
                bool shared = !one;
                for (size_t other : g.members)
                    shared &= k < d.findings[other].evidence.size() && d.findings[other].evidence[k].text == x.evidence[k].text;
                // Shared evidence has already been printed with the first member.
                if (shared && m != g.members.front()) continue;
                o += "   evidence: " + (shared ? "" : who) + x.evidence[k].text + "\n";
            }
        }
        bool same_blocked = true;
        for (size_t m : g.members) same_blocked &= d.findings[m].not_applied == f.not_applied;
        for (size_t m : g.members) {
            const Finding& x = d.findings[m];
            std::string blocked;
            for (const std::string& r : x.not_applied) blocked += (blocked.empty() ? "" : ", ") + r;
            if (blocked.empty()) continue;
            // When the lists are equal the first one stands for the group, so the loop ends after
            // it; otherwise each port with a list of its own gets a line and ports without one are
            // passed over.
            if (same_blocked) {
                o += "   not applied to " + std::string(one ? "the port" : "these ports") + ": " + blocked + "\n";
                break;
            }
            o += "   not applied to port " + std::to_string(x.port) + ": " + blocked + "\n";
        }
        // The check text is one of the things findings must have in common to be grouped, so the
        // first member's holds for the others as well.
        o += "   check: " + f.check + "\n";
    }
    auto na = not_applied_lines(d);
    if (!na.empty()) {
        o += "\nNot applied:\n";
        for (const std::string& l : na) o += "  " + l + "\n";
    }
    return o;
}

namespace {

// The JSON document, a function a key.
struct JsonOf {
    // Held by reference, so the Diagnosis has to outlive this object; diagnosis_json uses it only
    // within its own call.
    const Diagnosis& d;
    // Captures are counted from 0 inside the program and from 1 for the reader; a negative index
    // means no capture and becomes null.
    json capture_no(int i) const { return i < 0 ? json(nullptr) : json(i + 1); }
    json seconds_at(int i) const
    {
        // An index past the end of the times also gives null, so it cannot read outside the
        // vector.
        return i < 0 || size_t(i) >= d.seconds.size() ? json(nullptr) : json(d.seconds[size_t(i)]);
    }
    // A run of captures, [from, to], as numbers and as seconds; null without one.
    json captures(int from, int to) const
    {
        return from < 0 ? json(nullptr) : json::array({capture_no(from), capture_no(to)});
    }
    json seconds(int from, int to) const
    {
        return from < 0 ? json(nullptr) : json::array({seconds_at(from), seconds_at(to)});
    }
    // Driver and port are passed on without the + 1 that captures get; -1, for a finding that
    // concerns no single driver or port, becomes null.
    static json index(int i) { return i < 0 ? json(nullptr) : json(i); }
    // The bytes 41h 00h give "41 00". This goes beside the converted text so that a reader can see
    // exactly what the capture held.
    static std::string bytes_of(const std::string& raw)
    {
        std::string bytes;
        for (char ch : raw) bytes += (bytes.empty() ? "" : " ") + hex(uint8_t(ch), 2);
        return bytes;
    }

    json site() const
    {
        const SiteState& s = d.site;
        json site = {{"system", d.system()},
                     {"multiuser", s.multiuser},
                     {"dos_version", std::to_string(s.dos_version & 0xFF) + "." + hex(s.dos_version >> 8, 2)},
                     {"captures", s.captures},
                     {"asked", s.count},
                     {"stopped_early", s.stopped_early},
                     {"interval_s", s.interval},
                     {"line_states", s.lines()},
                     {"private", s.private_()},
                     {"seconds", d.seconds}};
        json clocks = json::array();
        // One clock entry a capture, empty ones included, keeps this list in step with the capture
        // numbers.
        for (size_t i = 0; i < s.captures; ++i) clocks.push_back(d.clock(i));
        site["clock"] = clocks;
        json chain = json::array();
        for (const capture_format::chain_entry& h : s.chain) {
            // The name is taken at its fixed width, as the field is not a C string; padding and
            // any odd bytes stay in and show up in name_bytes.
            std::string raw(reinterpret_cast<const char*>(h.header) + capture_format::kHeaderName, capture_format::kHeaderNameBytes);
            chain.push_back({{"at", hex(h.address.seg) + ":" + hex(h.address.off)}, {"name", capture_text(raw)},
                             {"name_bytes", bytes_of(raw)}});
        }
        site["chain"] = chain;
        return site;
    }

    json drivers() const
    {
        json drivers = json::array();
        for (const DriverView& v : d.drivers) {
            json dv = {{"kind", v.kind == capture::kDovik ? "dovik" : "veldrane"}, {"at", hex(v.seg) + ":" + hex(v.off)},
                       {"name", v.name()}};
            // Without a capture the driver keeps only kind, address and name; the keys below are
            // then absent, not null.
            if (!v.captures.empty()) {
                const DriverState& last = v.captures.back();
                dv["ports"] = last.nports;
                dv[v.kind == capture::kDovik ? "date" : "revision"] = capture_text(last.date);
                if (v.kind == capture::kDovik) {
                    // Long messages are cut for the document, but message_length tells the full
                    // size: 300 bytes give 256 in message and 300 in message_length.
                    std::string m = last.message.substr(0, 256);
                    dv["message"] = capture_text(m);
                    dv["message_bytes"] = bytes_of(m);
                    dv["message_length"] = last.message.size();
                    dv["message_ends"] = last.message_ends;
                }
            }
            drivers.push_back(dv);
        }
        return drivers;
    }

    json finding(const Finding& f, size_t group) const
    {
        json ev = json::array();
        for (const Evidence& e : f.evidence) {
            json values = json::object();
            // The pairs become object keys, so of two values with the same name the later one
            // would remain.
            for (const auto& [k, val] : e.values) values[k] = val;
            ev.push_back({{"text", e.text}, {"captures", captures(e.from, e.to)}, {"seconds", seconds(e.from, e.to)},
                          {"values", values}});
        }
        // The group is raised by one to match the number printed before that group in the text
        // report.
        return {{"severity", severity_key(f.severity)},
                {"status", status_key(f.status)},
                {"status_text", f.status_text},
                {"rule", f.rule},
                {"group", group + 1},
                {"what", f.what},
                {"evidence", ev},
                {"check", f.check},
                {"captures", captures(f.from, f.to)},
                {"seconds", seconds(f.from, f.to)},
                {"not_applied", f.not_applied},
                {"driver", index(f.driver)},
                {"port", index(f.port)}};
    }
    json findings() const
    {
        json findings = json::array();
        for (size_t gi = 0; gi < d.groups.size(); ++gi)
            for (size_t m : d.groups[gi].members) findings.push_back(finding(d.findings[m], gi));
        return findings;
    }

    json not_applied() const
    {
        json not_applied = json::array();
        for (const NotApplied& n : d.not_applied)
            not_applied.push_back({{"rule", n.rule},
                                   {"driver", index(n.driver)},
                                   {"port", index(n.port)},
                                   {"why", n.why},
                                   {"command", n.command.empty() ? json(nullptr) : json(n.command)}});
        return not_applied;
    }

    // Static because it lists the whole rule table, whatever this diagnosis applied or found.
    static json rules()
    {
        json rules = json::array();
        for (const RuleInfo& r : diagnosis_rules())
            rules.push_back({{"name", r.name},
                             {"severity", severity_key(r.severity)},
                             {"needs", needs_text(r.needs)},
                             {"scope", scope_text(r.scope)},
                             {"looks_at", r.looks_at},
                             {"text", r.text}});
        return rules;
    }

    json verdict() const
    {
        // Indexed by the verdict's value, so the order must stay that of clean, wrong, unsure.
        static const char* const verdicts[] = {"clean", "wrong", "unsure"};
        // The not_applied number counts entries, while the sentence in text counts distinct rules:
        // one rule skipped at eight ports is 8 here and "1 rule" there.
        return {{"verdict", verdicts[d.verdict()]},
                {"faults", d.count(Finding::kFault)},
                {"warnings", d.count(Finding::kWarning)},
                {"notes", d.count(Finding::kNote)},
                {"groups", d.groups.size()},
                {"not_applied", d.not_applied.size()},
                {"text", verdict_text(d)}};
    }
};

}  // namespace

json diagnosis_json(const Diagnosis& d)
{
    // The capture pointer is dereferenced without a test, so the diagnosis must still have its
    // capture when this is called.
    const JsonOf j{d};
    return {{"version", kDiagnosisJsonVersion}, {"capture", d.capture->name}, {"site", j.site()},
            {"verdict", j.verdict()},           {"remarks", d.remarks},       {"drivers", j.drivers()},
            {"findings", j.findings()},         {"not_applied", j.not_applied()}, {"rules", JsonOf::rules()}};
}

}  // namespace simpc
