/*
 * Turns a finished Diagnosis into one HTML page and supplies the monitor screens shown on it.
 * replay_screens builds a key plan for a driver's monitor, runs the monitor in a Simulation on the
 * last capture and copies the text screen as keys are read; what went wrong comes back as a screen
 * with a title and no cells. report_html takes those screens with the same Diagnosis, first
 * gathers the findings by driver and port into Marks, then joins the sections as strings. The
 * sections link to one another through the id helpers, so an id and its links must come from the
 * same helper. The screens are rendered before the head, because they collect the colour
 * attributes the style needs.
 */
#include "simpc/desk/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "shared/port_texts.h"
#include "simpc/capture/capture.h"
#include "simpc/desk/diagnose_output.h"
#include "simpc/machine/hex.h"
#include "simpc/machine/vga_palette.h"
#include "simpc/simulation.h"

namespace simpc {

namespace {

using json = nlohmann::json;

// --- the replay ---------------------------------------------------------

struct Plan {
    // One object a key, with its name and its absolute time; it goes into the scenario as it
    // stands.
    json keys = json::array();
    // Runs parallel to keys: entry i belongs to key i, so a key without a shot still takes an
    // empty entry.
    std::vector<ReplayedScreen> shots;  // the screen each key's shot shows; no title: not kept
    // The time of the last key added, in ms from the start of the run; run_plan sets the stop time
    // from it.
    uint64_t at = 0;
    void key(const std::string& name, uint64_t after_ms, ReplayedScreen shot = {})
    {
        // after_ms counts from the key before, not from the start: Space after 1000 and Enter
        // after 500 stand at 1000 and 1500.
        at += after_ms;
        keys.push_back({{"key", name}, {"at_ms", at}});
        shots.push_back(std::move(shot));
    }
};

// Runs one monitor with the plan's keys and appends the screens it kept to out. No exception
// derived from std::exception leaves it: a failure is appended as text, so one monitor's trouble
// leaves the page and the other monitor's screens intact.
void run_plan(const std::string& capture, size_t from, const std::string& program, const std::string& tail,
              const Plan& plan, int driver, std::vector<ReplayedScreen>& out)
{
    // The run may go on for 10 seconds after the last key, which gives the monitor time to act on
    // it and exit.
    json sc = {{"capture", capture}, {"capture_from", from}, {"keys", plan.keys}, {"stop_at_ms", plan.at + 10000}};
    // The reason goes into the title and the cells stay empty. screen_of skips such an entry, so
    // no finding links to it, and screen_html prints it as a plain paragraph.
    auto failed = [&](const std::string& why) { out.push_back({program + ": " + why, {}, driver}); };
    std::unique_ptr<Simulation> made;
    // Building is tried apart from running, because a scenario that cannot be set up leaves no
    // machine to ask for a stop reason below.
    try {
        made = std::make_unique<Simulation>(sc, ScenarioSource(capture));
    } catch (const std::exception& e) {
        // The findings stand without the screens: the page says why they are missing.
        failed(std::string("not replayed: ") + e.what());
        return;
    }
    Simulation& sim = *made;
    sim.machine().set_tracing(false);
    size_t seen = 0;
    // Called as the monitor sees a key, before it acts on it, so the screen copied here is the one
    // that key leaves. The hook refers to locals of this function, which outlive the run.
    sim.bios().on_key_seen = [&](const Key&) {
        // Keys beyond the plan have no entry in shots, so the bound is tested before the title.
        if (seen < plan.shots.size() && !plan.shots[seen].title.empty()) {
            ReplayedScreen s = plan.shots[seen];
            // Row by row, the character in the low byte and the attribute in the high one: an A in
            // attribute 1F is stored as 1F41. screen_html relies on this order and on the 2000
            // cells. The shot is copied first, so the plan stays unchanged.
            for (int r = 0; r < 25; ++r)
                for (int c = 0; c < 80; ++c) s.cells.push_back(uint16_t(sim.bios().char_at(c, r) | sim.bios().attr_at(c, r) << 8));
            out.push_back(std::move(s));
        }
        // Counts a key without a shot as well, or the later shots would be matched to the wrong
        // keys.
        ++seen;
    };
    // Screens kept before an exception stay in out; the reason is added after them.
    try {
        sim.run(find_program(program), tail);
    } catch (const std::exception& e) {
        failed(std::string("not replayed: ") + e.what());
    }
    // The run can return without the program having exited; the machine's stop reason then tells
    // the reader why screens may be lacking.
    if (!sim.machine().exited()) failed("the replay ended early: " + sim.machine().stop_reason());
}

// dovikx: its overview, then the page of each port with a finding.
Plan dovikx_plan(const Diagnosis& d, int driver)
{
    // The set gives each port once and in rising order, which the paging below needs, as it goes
    // forward with PgDn and not back. Findings on the whole driver (port -1) add no page, since
    // the overview shows for them.
    std::set<int> ports;
    for (const Finding& f : d.findings)
        if (f.port >= 0 && f.driver == driver) ports.insert(f.port);
    Plan p;
    p.key("Space", 1000);
    p.key("Enter", 500, {"dovikx: driver overview", {}, driver});
    // Each key's shot shows the page before the key acts: the port's page
    // (with its line state, asked for by L, when the capture has them)
    // shows at the key that leaves it.
    bool lines = d.site.lines();
    // The port page on the screen after Enter; each PgDn moves it up by one.
    int at = 1;
    // The page waiting to be kept, handed to the next key pressed. For ports 2 and 4 without line
    // states, PgDn at 1800 goes to port 2, PgDn at 2300 keeps port 2's page, PgDn at 2450 passes
    // port 3 and Esc at 2950 keeps port 4's.
    ReplayedScreen shown;
    // The pause before the next key: short while paging past ports, longer on a page that is to be
    // kept.
    uint64_t wait = 300;
    for (int port : ports) {
        for (; at < port; ++at) {
            p.key("PgDn", wait, shown);
            // Emptied once handed over, so that the pages of ports merely passed on the way are
            // not kept.
            shown = {};
            wait = 150;
        }
        if (lines) p.key("L", 300, shown);
        shown = {"dovikx: port " + std::to_string(port) + " page", {}, driver, port, port};
        // After L the page gets 3 seconds to show the line states before the next key takes its
        // picture.
        wait = lines ? 3000 : 500;
    }
    // Esc keeps the last port's page and leaves the monitor. With no port to show, the shot is
    // empty and the overview alone is kept.
    p.key("Esc", wait, shown);
    return p;
}

// VELDRAX: its overview, then each page of its port table (8 ports a page).
Plan veldrax_plan(const DriverView& v, int driver)
{
    // The count comes from the driver's last capture and is held to the table's maximum; a driver
    // without captures counts as no ports.
    int ports = std::min<int>(v.captures.empty() ? 0 : v.captures.back().nports, capture::kMaxVeldranePorts);
    // Rounded up: 20 ports give 27 / 8 = 3 pages. No ports still give one page, so that the plan
    // ends with an Esc.
    int pages = std::max(1, (ports + 7) / 8);
    Plan p;
    p.key("Space", 1000, {"VELDRAX: overview", {}, driver});
    for (int i = 0; i < pages; ++i) {
        // The last port on the page: with 20 ports, page 0 ends at 7 and page 2 at 19. The outer
        // max matters for no ports, where the inner value is -1 and the range becomes 0 to 0.
        int last = std::max(8 * i, std::min(ports, 8 * i + 8) - 1);
        std::string t = "VELDRAX: port table, ports " + std::to_string(8 * i) + " to " + std::to_string(last);
        // The shot is taken at the key that leaves the page, so PgDn keeps the page before it and
        // Esc keeps the last one.
        p.key(i + 1 < pages ? "PgDn" : "Esc", 2500, {t, {}, driver, 8 * i, last});
    }
    return p;
}

}  // namespace

// Gives no screens when there is no capture step or the capture is not multiuser. d.capture must
// be set, and capture_path must name the file it was read from, because the step counted here is
// looked up again in that file.
std::vector<ReplayedScreen> replay_screens(const std::string& capture_path, const Diagnosis& d)
{
    std::vector<ReplayedScreen> out;
    const Capture& c = *d.capture;
    if (c.steps.empty() || !c.multiuser) return out;
    size_t last = c.steps.size() - 1;
    // The monitors find the first driver of their kind in the chain.
    int dovik = -1, veldrane = -1;
    // Matches the last step's drivers to the Diagnosis by kind and header address, as the two
    // lists need not share indexes. The index into d.drivers is what the findings, the row ids and
    // the screens carry. A driver missing from the last step is not replayed.
    for (const CaptureDriver& cd : c.steps[last].drivers)
        for (size_t i = 0; i < d.drivers.size(); ++i) {
            const DriverView& v = d.drivers[i];
            if (v.kind != cd.kind || v.seg != cd.header.seg || v.off != cd.header.off) continue;
            // The first match in the step's order stays; later drivers of the same kind get no
            // screens.
            if (cd.kind == capture::kDovik && dovik < 0) dovik = int(i);
            if (cd.kind == capture::kVeldrane && veldrane < 0) veldrane = int(i);
        }
    // The steps are counted from 0 here and the replay is told last + 1, the count of steps.
    if (dovik >= 0) run_plan(capture_path, last + 1, "dovikx", "", dovikx_plan(d, dovik), dovik, out);
    if (veldrane >= 0)
        run_plan(capture_path, last + 1, "VELDRAX", "/1", veldrax_plan(d.drivers[size_t(veldrane)], veldrane), veldrane, out);
    return out;
}

namespace {

// --- texts --------------------------------------------------------------

namespace pt = port_texts;

// Escapes text for element content and for double-quoted attributes alike. The four characters are
// ASCII, so the bytes of longer UTF-8 characters pass through untouched. Escaping twice would show
// the entities themselves, so text437's result must not be passed here again.
std::string esc(std::string_view s)
{
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += c;
        }
    }
    return o;
}

// Text from a capture (CP437 bytes) for the page.
std::string text437(const std::string& bytes) { return esc(capture_text(bytes)); }

// A monitor's text without the blanks that wipe its field on the screen.
std::string trimmed(std::string_view s)
{
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

// One decimal is kept, so 12.34 reads 12.3 s; snprintf holds the text to the buffer whatever the
// value.
std::string secs(double s)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", s);
    return b;
}

// Zero takes the plural, as in 0 faults.
std::string plural(size_t n, const std::string& one, const std::string& many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Each severity's word on the page and its class (the JSON's word).
struct SeverityText {
    // The word in capitals for headings and captions.
    const char* word;
    // Must agree with the class names in kStyle; chart_svg also puts an r before it for the
    // shading's class.
    const char* cls;
    const char* one;
    const char* many;
};
// Indexed by Finding::Severity, so the rows must keep the enum's order, with the most serious
// first.
constexpr SeverityText kSeverities[] = {
    {"FAULT", "fault", "fault", "faults"}, {"WARNING", "warning", "warning", "warnings"}, {"NOTE", "note", "note", "notes"}};
const SeverityText& sev(Finding::Severity s) { return kSeverities[size_t(s)]; }

// --- what the page links ------------------------------------------------

// The captures a finding stands on (0-based, both ends in), and its severity.
struct Run {
    // Indexes into Diagnosis::seconds; for a single capture both are the same.
    int from = 0, to = 0;
    Finding::Severity severity = Finding::kFault;
};

std::optional<Run> run_of(const Diagnosis& d, const Finding& f)
{
    // A finding that names no capture has no run and shades nothing in a chart.
    if (f.from < 0) return std::nullopt;
    int last = int(d.seconds.size()) - 1;
    // A known end is taken as it is; without one, a finding that still holds runs to the last
    // capture, and another covers its first alone. With 6 captures and from = 2, a holding finding
    // gives 2 to 5, otherwise 2 to 2.
    int to = f.to >= 0 ? f.to : f.status == Finding::kHolds ? last : f.from;
    return Run{f.from, std::max(f.from, to), f.severity};
}

// A port with findings: the most serious, the groups that name it, their runs.
struct PortMark {
    // The starting value is replaced by the first finding, whatever its severity; marks_of tells
    // the first by groups being empty.
    Finding::Severity severity = Finding::kNote;
    std::vector<size_t> groups;  // indexes in Diagnosis::groups
    // One for each finding that names a capture, so runs can overlap and their shades lie over one
    // another.
    std::vector<Run> runs;
};

// Every port's mark, by (driver, port as the monitor shows it); a whole
// driver's findings under port -1.
using Marks = std::map<std::pair<int, int>, PortMark>;

// Walks the groups in order and files each member under its driver and port. Findings on the site
// (driver below 0) get no mark, as they belong to no table row or chart.
Marks marks_of(const Diagnosis& d)
{
    Marks m;
    for (size_t g = 0; g < d.groups.size(); ++g)
        for (size_t i : d.groups[g].members) {
            const Finding& f = d.findings[i];
            if (f.driver < 0) continue;
            PortMark& pm = m[{f.driver, f.port}];
            // A lower severity value is the more serious. This test must come before the group is
            // pushed, since an empty list is what marks the first finding.
            if (pm.groups.empty() || f.severity < pm.severity) pm.severity = f.severity;
            // The group index only rises in this loop, so comparing with the last entry is enough
            // to keep a group from being listed twice for one port.
            if (pm.groups.empty() || pm.groups.back() != g) pm.groups.push_back(g);
            if (auto r = run_of(d, f)) pm.runs.push_back(*r);
        }
    return m;
}

const PortMark* mark_at(const Marks& m, int driver, int port)
{
    // Looks up without inserting, so an unmarked port gives null and stays unmarked. The pointer
    // is good for as long as the map is.
    auto it = m.find({driver, port});
    return it == m.end() ? nullptr : &it->second;
}

// Ids count from 1, so group 0 is f1. The headings' ids, the verdict's links and the ports' links
// all come from here.
std::string group_id(size_t g) { return "f" + std::to_string(g + 1); }
std::string row_id(int driver, int port) { return "p" + std::to_string(driver) + "-" + std::to_string(port); }
std::string chart_id(int driver, int port) { return "c" + std::to_string(driver) + "-" + std::to_string(port); }
// The index is the one in the whole list of screens, failed ones included, so that it agrees with
// screen_of.
std::string screen_id(size_t i) { return "s" + std::to_string(i + 1); }

// The port's chart is drawn: two captures or more, and the port in its tables.
bool has_chart(const DriverView& v, int port)
{
    // One capture gives no line to draw, and port -1 stands for the whole driver. charts_html and
    // see_html both ask here, so a link to a chart is made under the same test as the chart.
    if (v.captures.size() < 2 || port < 0) return false;
    // Dovik ports are shown from 1 and Veldrane ports from 0: Dovik port 1 is index 0. A Dovik
    // port 0 would wrap to a huge index and fail the test below.
    size_t index = size_t(v.kind == capture::kDovik ? port - 1 : port);
    return v.kind == capture::kDovik ? index < v.ports() : index < std::min<size_t>(v.ports(), v.captures.back().nports);
}

// The replayed screen that shows a port (port -1: the driver's overview), or -1.
int screen_of(const std::vector<ReplayedScreen>& screens, int driver, int port)
{
    for (size_t i = 0; i < screens.size(); ++i) {
        const ReplayedScreen& s = screens[i];
        // Entries without cells are messages about a failed replay and show no port.
        if (s.cells.empty() || s.driver != driver) continue;
        // An overview is known by its first port being below 0. A table page matches any port in
        // its range, so ports 8 to 15 of VELDRAX share one screen.
        if (port < 0 ? s.first_port < 0 : s.first_port <= port && port <= s.last_port) return int(i);
    }
    return -1;
}

// The marked port's first link back: its most serious group.
std::string port_cell(int port, const PortMark* pm)
{
    std::string n = std::to_string(port);
    if (!pm) return n;
    // Groups were added in rising order, so the front one is the first in the page's list that
    // names this port.
    return "<a href=\"#" + group_id(pm->groups.front()) + "\">" + n + "</a>";
}

std::string tr_open(int driver, int port, const PortMark* pm)
{
    // The id is set on unmarked rows too; the class, which colours the row, goes to marked ones.
    // The caller writes the cells and closes the row.
    return "<tr id=\"" + row_id(driver, port) + "\"" + (pm ? std::string(" class=\"") + sev(pm->severity).cls + "\"" : "") + ">";
}


// --- the verdict --------------------------------------------------------

// The counts by severity (a group of findings alike but for the port one,
// its ports said) and of the rules not applied, or that nothing is wrong.
std::string counts_html(const Diagnosis& d)
{
    // The empty case is settled first, so the counts below are written when there are findings or
    // rules that were not applied.
    if (d.verdict() == Diagnosis::kClean) return "<p class=\"counts clean\">Nothing wrong found, and every rule applied.</p>\n";
    std::string o = "<p class=\"counts\">";
    for (Finding::Severity s : {Finding::kFault, Finding::kWarning, Finding::kNote}) {
        size_t groups = 0, ports = 0;
        // A group counts once under its first member's severity, and its members are added up as
        // ports.
        for (const FindingGroup& g : d.groups)
            if (d.findings[g.members.front()].severity == s) ++groups, ports += g.members.size();
        // The ports are said when some group has more than one member: fault groups of 1 and 3
        // members read 2 faults (4 ports). A severity without findings still shows its zero, in
        // the muted class.
        o += std::string(s == Finding::kFault ? "" : ", ") + "<span class=\"" + (groups ? sev(s).cls : "none") + "\">" +
             plural(groups, sev(s).one, sev(s).many) + (ports > groups ? " (" + std::to_string(ports) + " ports)" : "") + "</span>";
    }
    // A set, because the same rule may be listed for several drivers or ports and is to count once
    // here.
    std::set<std::string> rules;
    for (const NotApplied& n : d.not_applied) rules.insert(n.rule);
    if (!rules.empty()) o += ", " + plural(rules.size(), "rule", "rules") + " not applied";
    if (d.verdict() == Diagnosis::kUnsure) o += ": nothing wrong seen, but not all could be seen";
    return o + "</p>\n";
}

// Each group's one line, linking to its details.
std::string lines_html(const Diagnosis& d)
{
    if (d.groups.empty()) return "";
    std::string o = "<ol class=\"lines\">\n";
    for (size_t g = 0; g < d.groups.size(); ++g) {
        // The first member speaks for its group: the members share their text and differ in port,
        // evidence and status.
        const Finding& f = d.findings[d.groups[g].members.front()];
        o += std::string("<li class=\"") + sev(f.severity).cls + "\"><a href=\"#" + group_id(g) + "\"><b>" + sev(f.severity).word +
             "</b> " + esc(d.place(d.groups[g])) + ": " + esc(f.what) + "</a>";
        // A finding that has cleared says so in the list itself; the status of the others stands
        // in the details.
        if (f.status == Finding::kCleared && !f.status_text.empty()) o += " <small>(" + esc(f.status_text) + ")</small>";
        o += "</li>\n";
    }
    return o + "</ol>\n";
}

// What was not applied: one line for each reason and command, with the
// rules it kept from applying.
std::string not_applied_lines(const Diagnosis& d)
{
    if (d.not_applied.empty()) return "";
    // A vector rather than a map, so the lines keep the order in which the reasons first appear.
    // The pointers go into d.not_applied, which does not change while the lines are built.
    std::vector<std::pair<const NotApplied*, std::vector<std::string>>> by;
    for (const NotApplied& n : d.not_applied) {
        // Reason and command must both agree, since the line ends with one command for all its
        // rules.
        auto it = std::find_if(by.begin(), by.end(), [&](const auto& b) { return b.first->why == n.why && b.first->command == n.command; });
        if (it == by.end()) it = by.insert(by.end(), {&n, {}});
        // Each rule is named once a line, however many ports it was kept from; the table further
        // down lists every case.
        if (std::find(it->second.begin(), it->second.end(), n.rule) == it->second.end()) it->second.push_back(n.rule);
    }
    std::string o = "<p class=\"na\">Not applied (<a href=\"#not-applied\">where and why</a>):</p>\n<ul class=\"na\">\n";
    for (const auto& [n, rules] : by) {
        o += "<li>";
        for (size_t i = 0; i < rules.size(); ++i) o += (i ? ", <code>" : "<code>") + esc(rules[i]) + "</code>";
        o += ": " + esc(n->why);
        // An empty command means that no capture would let the rules apply, so the hint is left
        // out.
        if (!n->command.empty()) o += "; <code>" + esc(n->command) + "</code> lets " + (rules.size() == 1 ? "it" : "them") + " apply";
        o += "</li>\n";
    }
    return o + "</ul>\n";
}

std::string verdict_html(const Diagnosis& d)
{
    // Indexed by the value of verdict(), so the words must follow the enum's order; they are class
    // names in kStyle too.
    static const char* const kVerdict[] = {"clean", "wrong", "unsure"};
    std::string o = std::string("<section id=\"verdict\" class=\"verdict ") + kVerdict[d.verdict()] + "\">\n" + counts_html(d) + lines_html(d);
    for (const std::string& r : d.remarks) o += "<p class=\"remark\">" + esc(r) + "</p>\n";
    return o + not_applied_lines(d) + "</section>\n";
}

// --- the findings -------------------------------------------------------

// Where a finding shows elsewhere on the page: its port's row, chart and
// screen; its driver's overview; the site's tables.
std::string see_html(const Diagnosis& d, const Finding& f, const std::vector<ReplayedScreen>& screens)
{
    std::string o;
    auto link = [&](const std::string& id, const std::string& text) {
        // The separator goes before a link when one is already there, so the links can be added in
        // any number.
        o += std::string(o.empty() ? "" : " &#183; ") + "<a href=\"#" + id + "\">" + text + "</a>";
    };
    // Must return before the lines below, which use f.driver as an index.
    if (f.driver < 0) {
        link("site", "the site");
        link("chain", "the device chain");
        return o;
    }
    // -1 when the replay kept no screen of this port, and the screen link is then left out.
    int s = screen_of(screens, f.driver, f.port);
    if (f.port < 0) {
        link("d" + std::to_string(f.driver), "the driver");
    } else {
        link(row_id(f.driver, f.port), "row");
        // The chart link is conditional because a port may have a row but no chart, as with a
        // single capture.
        if (has_chart(d.drivers[size_t(f.driver)], f.port)) link(chart_id(f.driver, f.port), "chart");
    }
    if (s >= 0) link(screen_id(size_t(s)), "screen");
    return o;
}

// One port's part of a finding: where it shows, its status, its evidence.
std::string member_html(const Diagnosis& d, const Finding& f, bool grouped, const std::vector<ReplayedScreen>& screens)
{
    // In a group of several the port number tells the parts apart; a finding alone has its place
    // in the heading already.
    std::string o = "<p class=\"see\">" + std::string(grouped ? "Port " + std::to_string(f.port) : "See") + ": " +
                    see_html(d, f, screens) + "</p>\n";
    if (!f.status_text.empty()) o += "<p class=\"status\">" + esc(f.status_text) + "</p>\n";
    o += "<ul>\n";
    for (const Evidence& e : f.evidence) o += "<li>" + esc(e.text) + "</li>\n";
    o += "</ul>\n";
    // These rules were skipped for this port alone, because its queue values cannot be trusted to
    // lie in their rings.
    if (!f.not_applied.empty()) {
        o += "<p class=\"status\">Not applied to this port (its values lie outside their rings):";
        for (const std::string& r : f.not_applied) o += " <code>" + esc(r) + "</code>";
        o += "</p>\n";
    }
    return o;
}

// The rule as the registry describes it.
std::string about_html(const Finding& f)
{
    const RuleInfo* r = find_rule(f.rule);
    // The registry's strings are C strings tested by their first character, so an empty text gives
    // no paragraph.
    if (!r || !*r->text) return "";
    std::string needs = needs_text(r->needs);
    std::string o = "<p class=\"about\"><code>" + esc(r->name) + "</code> (" + esc(scope_text(r->scope)) +
                    (needs.empty() ? "" : "; needs " + esc(needs)) + "): " + esc(r->text) + ".";
    if (*r->looks_at) o += " Looks at " + esc(r->looks_at) + ".";
    return o + "</p>\n";
}

std::string findings_html(const Diagnosis& d, const std::vector<ReplayedScreen>& screens)
{
    if (d.groups.empty()) return "";
    std::string o = "<section id=\"findings\">\n<h2>Findings</h2>\n";
    for (size_t g = 0; g < d.groups.size(); ++g) {
        const std::vector<size_t>& members = d.groups[g].members;
        // Heading, check and rule text are taken from the first member and written once; the loop
        // below writes what differs from port to port.
        const Finding& f = d.findings[members.front()];
        o += "<article id=\"" + group_id(g) + "\" class=\"finding " + sev(f.severity).cls + "\">\n<h3><b>" + sev(f.severity).word +
             "</b> " + esc(d.place(d.groups[g])) + ": " + esc(f.what) + " <small>" + esc(f.rule) + "</small></h3>\n";
        for (size_t i : members) o += member_html(d, d.findings[i], members.size() > 1, screens);
        o += "<p><b>Check:</b> " + esc(f.check) + "</p>\n" + about_html(f) + "</article>\n";
    }
    return o + "</section>\n";
}

std::string not_applied_html(const Diagnosis& d)
{
    if (d.not_applied.empty()) return "";
    std::string o = "<section id=\"not-applied\">\n<h2>Rules not applied</h2>\n<div class=\"wide\"><table>\n"
                    "<thead><tr><th>Rule</th><th>Where</th><th>Why</th><th>What lets it apply</th></tr></thead>\n";
    for (const NotApplied& n : d.not_applied) {
        // Below 0 means all: driver -1 is the site and port -1 every port of the driver.
        std::string where = n.driver < 0 ? "site"
                                         : d.drivers[size_t(n.driver)].name() + (n.port >= 0 ? ", port " + std::to_string(n.port) : ", every port");
        o += "<tr><td><code>" + esc(n.rule) + "</code></td><td>" + esc(where) + "</td><td>" + esc(n.why) + "</td><td>" +
             (n.command.empty() ? "no capture" : "<code>" + esc(n.command) + "</code>") + "</td></tr>\n";
    }
    return o + "</table></div>\n</section>\n";
}

// --- the site, the chain and the drivers --------------------------------

// A row of a two-column table.
std::string kv_row(const std::string& key, const std::string& value) { return "<tr><th>" + key + "</th><td>" + value + "</td></tr>\n"; }

// The DOS time of each capture and its seconds from the first (the date
// once when all share it).
std::string times_html(const Diagnosis& d)
{
    size_t n = d.seconds.size();
    // The clock text begins with a date of ten characters. An empty text means that the capture
    // has no clock time.
    std::string date = d.clock(0).substr(0, 10);
    bool one_date = !date.empty();
    // A capture without a clock time differs from any date and so turns this off too. That is what
    // allows the cut at character 11 below, which would throw on an empty text.
    for (size_t i = 0; i < n; ++i) one_date = one_date && d.clock(i).substr(0, 10) == date;
    std::string o = "<p>The time of each capture" + std::string(one_date ? " on " + esc(date) : "") +
                    " by the site's clock, and its seconds from the first:</p>\n<ol class=\"times\">";
    for (size_t i = 0; i < n; ++i) {
        std::string clock = d.clock(i);
        // Without a clock the raw tick count stands in. With one shared date the first 11
        // characters, the date and its separator, are dropped; otherwise the whole text is shown.
        o += "<li>" + (clock.empty() ? "BIOS ticks " + std::to_string(d.capture->steps[i].ticks) : one_date ? clock.substr(11) : clock) +
             " <span>" + secs(d.seconds[i]) + "</span></li>";
    }
    return o + "</ol>\n";
}

std::string site_html(const Diagnosis& d)
{
    const SiteState& s = d.site;
    std::string how = plural(s.captures, "capture", "captures");
    // The interval is the one asked for; the real times stand in the list that times_html adds
    // below the table.
    if (s.captures > 1) how += ", " + std::to_string(s.interval) + " s apart (asked for)";
    how += s.lines() ? ", with line states (/L)" : ", without line states";
    if (s.private_()) how += ", with /P (no traffic bytes kept)";
    // Shows how many captures were taken out of the number asked for, such as 3 of 10.
    if (s.stopped_early) how += ", stopped by Esc after " + std::to_string(s.captures) + " of " + std::to_string(s.count);
    std::string o = "<section id=\"site\">\n<h2>Site</h2>\n<div class=\"wide\"><table class=\"kv\">\n";
    o += kv_row("System", esc(d.system())) + kv_row("Captures", esc(how)) + kv_row("Capture file", esc(s.name));
    return o + "</table></div>\n" + times_html(d) + "</section>\n";
}

std::string chain_html(const Capture& c)
{
    std::string o = "<section id=\"chain\">\n<h2>Device chain</h2>\n<div class=\"wide\"><table>\n"
                    "<thead><tr><th>#</th><th>Header</th><th>Name</th><th>Attribute</th></tr></thead>\n";
    // The rows keep the chain's order and count from 0; the name is escaped, as it may hold any
    // character.
    for (size_t i = 0; i < c.chain.size(); ++i) {
        const ChainHeader& h = c.chain[i];
        o += "<tr><td>" + std::to_string(i) + "</td><td>" + hex(h.address.seg) + ":" + hex(h.address.off) + "</td><td>" +
             esc(device_name_shown(h)) + "</td><td>" + hex(device_attribute(h)) + "h</td></tr>\n";
    }
    return o + "</table></div>\n</section>\n";
}

std::string driver_html(const Diagnosis& d, size_t i)
{
    const DriverView& v = d.drivers[i];
    // The values are those of the last capture that has the driver, so v.captures must not be
    // empty; report_html tests that before calling.
    const DriverState& s = v.captures.back();
    std::string o = "<section id=\"d" + std::to_string(i) + "\">\n<h2>" + esc(v.name()) + "</h2>\n<div class=\"wide\"><table class=\"kv\">\n";
    // Capture indexes count from 0 and are shown from 1. The range runs from the first capture
    // with the driver to the last.
    o += kv_row("Found at", "captures " + std::to_string(v.captures.front().capture + 1) + " to " + std::to_string(s.capture + 1) +
                                ", chain header " + std::to_string(s.d->chain_index));
    o += kv_row("Ports", std::to_string(s.nports));
    o += kv_row(v.kind == capture::kDovik ? "Date" : "Revision", text437(s.date));
    if (v.kind == capture::kDovik) {
        // A board address of 0 stands for a board without memory of its own above the window, and
        // is put in words instead of printed as 0.
        o += kv_row("Board window", hex(s.d->window_seg) + ":0000, board " +
                                        (s.d->board ? "memory at " + hex(s.d->board, 8) + "h" : std::string("below 1 MB")));
        o += kv_row("Master lock", hex(s.master_lock, 2) + "h");
        constexpr size_t kShown = 300;  // of the message's characters
        // Cut before it is converted, while one byte is one character; cutting afterwards could
        // split an entity or a UTF-8 sequence.
        o += kv_row("Board message", s.has_message ? text437(s.message.substr(0, kShown)) + (s.message.size() > kShown ? "&#8230;" : "")
                                                   : "not captured");
    } else {
        o += kv_row("Entry point", hex(v.seg) + ":" + hex(s.d->serial_entry));
    }
    return o + "</table></div>\n</section>\n";
}

// --- the port tables, in the monitors' words ----------------------------

// dovikx's Handshaking field: the names side by side, or "None".
std::string dovik_handshaking(uint8_t prot)
{
    std::string o;
    // The names are joined as they are, so any blanks between them come from the texts; trimmed
    // then takes off those at the end.
    for (const pt::handshake_name& h : pt::kHandshakes)
        if (prot & h.bit) o += h.text;
    return o.empty() ? pt::kNoHandshake : trimmed(o);
}

// dovikx's Baud Rate field: "4800 (8/None/1)".
std::string dovik_baud(const DovikPortState& q)
{
    char format[pt::kLineFormatLength];
    // The formatter returns where it stopped, and the string is made from that range, so no
    // closing zero is needed.
    char* end = pt::line_format(format, q.word);
    return pt::baud_text(q.baud) + std::string(format, end);
}

// dovikx's three Line State fields in one cell ("Up / Up / Down": CTS, DSR,
// CD), or why the capture has none.
std::string dovik_lines(const DovikPortState& q)
{
    if (q.line_result < 0) return "not asked";
    // Only a reply carries line bits, so every other result must be turned into a reason and not
    // read as lines that are up.
    if (q.line_result == capture::kResultReplied) {
        std::string o;
        for (const pt::line_name& l : pt::kLines)
            o += (o.empty() ? "" : " / ") + std::string(q.line_bits & l.down_bit ? "<b class=\"dn\">Down</b>" : "Up");
        return o;
    }
    // The results from kResultLockHeld to kResultNoReply index the texts by their distance from
    // the first, so kLineWhy must hold one for each, in the same order.
    if (q.line_result >= capture::kResultLockHeld && q.line_result <= capture::kResultNoReply)
        return pt::kLineWhy[q.line_result - capture::kResultLockHeld];
    if (q.line_result == capture::kResultNotAsked) return "not asked (a key waited)";
    return "result " + std::to_string(q.line_result);
}

// A queue's bytes waiting, of its ring's size.
std::string waiting(bool inside, uint32_t fill, uint16_t size)
{
    // The fill is left out when a pointer lies outside the ring, as a count worked out from it
    // would mean nothing.
    return inside ? std::to_string(fill) + " of " + std::to_string(size) : "outside its ring of " + std::to_string(size);
}

std::string dovik_row(const DriverView& v, int driver, size_t p, const Marks& m)
{
    // p is the index in the capture's list, while port is the number the monitor shows; marks and
    // ids go by the shown number.
    const DovikPortState& q = v.captures.back().dovik[p];
    int port = v.shown_port(p);
    const PortMark* pm = mark_at(m, driver, port);
    std::string o = tr_open(driver, port, pm) + "<td>" + port_cell(port, pm) + "</td>";
    // One cell stands for the 12 columns after the port: four for each direction and four for the
    // line's settings and state.
    if (!q.sampled) return o + "<td colspan=\"12\">not sampled</td></tr>\n";
    auto yes_no = [](uint8_t w) { return w ? "Yes" : "No"; };
    o += "<td>" + hex(q.s.in_head) + "</td><td>" + hex(q.s.in_tail) + "</td><td>" + waiting(q.in_inside(), q.in_fill(), q.in_size) +
         "</td><td>" + yes_no(q.s.in_wait) + "</td>";
    // Output gives the tail first and the head second, the reverse of input, because the host is
    // at the other end of this ring; the columns are host then board in both.
    o += "<td>" + hex(q.s.out_tail) + "</td><td>" + hex(q.s.out_head) + "</td><td>" +
         waiting(q.out_inside(), q.out_fill(), q.out_size) + "</td><td>" + yes_no(q.s.out_wait) + "</td>";
    o += "<td>" + trimmed(pt::channel_type(q.vs)) + "</td><td>" + dovik_handshaking(q.prot) + "</td><td>" + dovik_baud(q) +
         "</td><td>" + dovik_lines(q) + "</td></tr>\n";
    return o;
}

// The Dovik port table: dovikx's port page, a row a port.
std::string dovik_table(const DriverView& v, int driver, const Marks& m)
{
    std::string o = "<thead><tr><th rowspan=\"2\">Port</th><th colspan=\"4\">Data In</th><th colspan=\"4\">Data Out</th>"
                    "<th rowspan=\"2\">Channel type</th><th rowspan=\"2\">Handshaking</th><th rowspan=\"2\">Baud rate</th>"
                    "<th rowspan=\"2\">CTS / DSR / CD</th></tr>\n<tr><th>Host ptr</th><th>Board ptr</th><th>Waiting</th>"
                    "<th>Reader waits</th><th>Host PTR</th><th>Board PTR</th><th>Waiting</th><th>Writer waits</th></tr></thead>\n";
    for (size_t p = 0; p < v.captures.back().dovik.size(); ++p) o += dovik_row(v, driver, p, m);
    return o;
}

// VELDRAX's Protocol columns by name ("CTS XON"), or "None".
std::string veldrane_protocol(uint8_t prot)
{
    std::string o;
    // A blank is put between the names here, unlike in dovik_handshaking.
    for (const pt::protocol_name& n : pt::kProtocols)
        if (prot & n.bit) o += (o.empty() ? "" : " ") + std::string(n.text);
    return o.empty() ? pt::kNoHandshake : o;
}

// VELDRAX's Line State columns in one cell ("Up / Up / Down": CTS, DSR, DCD).
std::string veldrane_lines(int msr)
{
    // Three cases by range: below 0 nothing was asked, above FF the value is no status byte and
    // the monitor's own message stands, and 0 to FF holds the line bits.
    if (msr < 0) return "not asked";
    if (msr > 0xFF) return pt::kCannotRequest;
    std::string o;
    for (const pt::protocol_name& l : pt::kModemLines)
        o += (o.empty() ? "" : " / ") + std::string(msr & l.bit ? "Up" : "<b class=\"dn\">Down</b>");
    return o;
}

std::string veldrane_table(const DriverView& v, int driver, const Marks& m)
{
    const DriverState& s = v.captures.back();
    std::string o = "<thead><tr><th>Port</th><th>Trans Space</th><th>Trans Count</th><th>Recv Count</th><th>Protocol</th>"
                    "<th>Last Recv</th><th>Last Sent</th><th>Diagnostic bytes</th><th>CTS / DSR / DCD</th></tr></thead>\n";
    // Held to the driver's port count as well as the list's length, since the list may be longer
    // than the ports in use.
    for (size_t p = 0; p < s.veldrane.size() && p < s.nports; ++p) {
        const VeldranePortState& q = s.veldrane[p];
        int port = v.shown_port(p);
        const PortMark* pm = mark_at(m, driver, port);
        // The order matters: the result means something when the bytes were asked for, and the
        // four bytes when the result says they were given.
        std::string diag = !q.diag_asked    ? "not asked"
                           : !q.diag_result ? "not offered"
                                            : hex(q.diag[0], 2) + " " + hex(q.diag[1], 2) + " " + hex(q.diag[2], 2) + " " + hex(q.diag[3], 2);
        o += tr_open(driver, port, pm) + "<td>" + port_cell(port, pm) + "</td><td>" + hex(q.space) + "</td><td>" + hex(q.tx_count) +
             "</td><td>" + hex(q.rx_count) + "</td><td>" + veldrane_protocol(q.prot) + "</td><td>" + hex(q.r_char, 2) + "</td><td>" +
             hex(q.t_char, 2) + "</td><td>" + diag + "</td><td>" + veldrane_lines(q.msr) + "</td></tr>\n";
    }
    return o;
}

std::string ports_html(const Diagnosis& d, size_t i, const Marks& m)
{
    const DriverView& v = d.drivers[i];
    std::string o = "<section id=\"ports" + std::to_string(i) + "\">\n<h2>Ports of the " + esc(v.name()) + " at " +
                    esc(d.when(v.captures.back().capture)) + "</h2>\n<div class=\"wide\"><table class=\"ports\">\n";
    // The driver's index is passed on so that row ids and marks name the same driver as the
    // findings do.
    o += v.kind == capture::kDovik ? dovik_table(v, int(i), m) : veldrane_table(v, int(i), m);
    return o + "</table></div>\n</section>\n";
}

// --- the charts ---------------------------------------------------------

// A chart's geometry in its own pixels: panels one above the other, each
// from 0 (its bottom) to its ring's size (its top), the scale at the left,
// the last value at the right, the seconds from the first capture below.
constexpr int kChartW = 250, kPlotL = 30, kPlotR = 30, kPlotW = kChartW - kPlotL - kPlotR;
// Two panels end at 3 + 2 * 30 + 6 = 69, and with the axis below the chart is 80 high; one panel
// gives 33 and 44.
constexpr int kPanelH = 30, kPanelGap = 6, kTopPad = 3, kAxisH = 11;

// One queue across the captures: bytes at each of the chart's times.
struct Panel {
    const char* name;
    const char* cls;  // the line's class
    // One value for each time given to chart_svg, in the same order; chart_svg indexes it by those
    // times.
    std::vector<double> bytes;
    double size = 0;  // the scale's top: the ring's size
};

// A path through integer points, relative steps after the first: "h" for a
// level stretch, "l" for the others.
std::string path_d(const std::vector<std::pair<int, int>>& pts)
{
    // There must be at least one point, as the path starts from it.
    std::string o = "M" + std::to_string(pts[0].first) + " " + std::to_string(pts[0].second);
    // The length of the level stretch not yet written; joining level steps keeps the path short
    // when a queue stands still.
    int level = 0;
    for (size_t i = 1; i < pts.size(); ++i) {
        int dx = pts[i].first - pts[i - 1].first, dy = pts[i].second - pts[i - 1].second;
        if (dy == 0) {
            level += dx;
            continue;
        }
        // Written before the slope, because the steps are relative and the slope starts where the
        // level stretch ends.
        if (level) o += "h" + std::to_string(level);
        level = 0;
        // A minus sign parts the numbers by itself, so the blank is left out before it: the points
        // 30,33 40,33 50,33 60,23 give M30 33h20l10-10.
        o += "l" + std::to_string(dx) + (dy < 0 ? "" : " ") + std::to_string(dy);
    }
    // A path that ends level still has its last stretch to write.
    if (level) o += "h" + std::to_string(level);
    return o;
}

std::string text_at(int x, int y, const std::string& s, const char* cls = nullptr)
{
    // The text is not escaped; the callers pass numbers and fixed names. y is the text's baseline.
    return "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\"" + (cls ? std::string(" class=\"") + cls + "\"" : "") + ">" +
           s + "</text>";
}

// t: the seconds of the panels' values; runs in captures, at their seconds in `seconds`.
std::string chart_svg(const std::vector<double>& t, const std::vector<double>& seconds, const std::vector<Panel>& panels,
                      const std::vector<Run>& runs)
{
    // The scale's end is the last capture of all, so the charts of every driver share one time
    // axis. With all at 0 seconds it becomes 1, which avoids dividing by zero.
    double span = seconds.back() > 0 ? seconds.back() : 1;
    int n = int(panels.size());
    int bottom = kTopPad + n * kPanelH + (n - 1) * kPanelGap, h = bottom + kAxisH;
    // From seconds to pixels: of 20 s, second 5 lies at 30 + round(190 * 5 / 20) = 30 + 48 = 78.
    auto x_of = [&](double s) { return kPlotL + int(std::lround(kPlotW * s / span)); };
    std::string o = "<svg viewBox=\"0 0 " + std::to_string(kChartW) + " " + std::to_string(h) + "\" width=\"" + std::to_string(kChartW) +
                    "\" height=\"" + std::to_string(h) + "\">";
    // SVG paints in the order written: the frames first, the shades over them and the lines last,
    // so that a shade does not cover a line.
    for (int k = 0; k < n; ++k)
        o += "<rect class=\"fr\" x=\"" + std::to_string(kPlotL) + "\" y=\"" + std::to_string(kTopPad + k * (kPanelH + kPanelGap)) +
             "\" width=\"" + std::to_string(kPlotW) + "\" height=\"" + std::to_string(kPanelH) + "\"/>";
    // A finding's captures shaded across the panels, at least 3 pixels wide.
    for (const Run& r : runs) {
        // The minimum width keeps a finding of a single capture visible, as both its ends fall on
        // the same pixel.
        int x1 = x_of(seconds[size_t(r.from)]), x2 = std::max(x_of(seconds[size_t(r.to)]), x1 + 3);
        // A shade widened past the right edge is moved back with its width kept: a run on the last
        // capture alone goes from 220 to 223 and is drawn from 217 to 220.
        if (x2 > kPlotL + kPlotW) {
            x1 = kPlotL + kPlotW - (x2 - x1);
            x2 = kPlotL + kPlotW;
        }
        o += std::string("<rect class=\"r") + sev(r.severity).cls + "\" x=\"" + std::to_string(x1) + "\" y=\"" + std::to_string(kTopPad) +
             "\" width=\"" + std::to_string(x2 - x1) + "\" height=\"" + std::to_string(bottom - kTopPad) + "\"/>";
    }
    for (int k = 0; k < n; ++k) {
        const Panel& p = panels[size_t(k)];
        int top = kTopPad + k * (kPanelH + kPanelGap), base = top + kPanelH;
        // A ring of size 0 is scaled by 1, which avoids dividing by zero.
        double size = p.size > 0 ? p.size : 1;
        std::vector<std::pair<int, int>> pts;
        // SVG's y grows downwards, so the height is taken from the base: 256 bytes of 1024 lie 8
        // pixels above it. The clamp keeps a fill beyond the ring's size inside its panel.
        for (size_t i = 0; i < t.size(); ++i)
            pts.push_back({x_of(t[i]), base - int(std::lround(kPanelH * std::clamp(p.bytes[i] / size, 0.0, 1.0)))});
        o += std::string("<path class=\"") + p.cls + "\" d=\"" + path_d(pts) + "\"/>";
        // The last value stands beside the end of its line, 3 pixels lower to centre it, but no
        // lower than the panel's base, where it would run into the next panel.
        o += text_at(kPlotL - 2, top + 7, std::to_string(int(p.size)), "e") + text_at(kPlotL - 2, base, "0", "e") +
             text_at(kPlotL + 2, top + 8, p.name) + text_at(kPlotL + kPlotW + 2, std::min(base, pts.back().second + 3), std::to_string(int(p.bytes.back())));
    }
    o += text_at(kPlotL, h - 1, "0 s") + text_at(kPlotL + kPlotW, h - 1, secs(span), "e");
    return o + "</svg>";
}

// A port's queues across the captures, as panels: Dovik its input and
// output rings; Veldrane the bytes in its transmit room (of the most room
// any port shows at a capture).
std::vector<Panel> port_panels(const DriverView& v, size_t p)
{
    if (v.kind == capture::kDovik) {
        Panel in{"input", "i", {}, 0}, out{"output", "o", {}, 0};
        for (const DriverState& x : v.captures) {
            // A capture with fewer ports gives 0 instead of being skipped, so that the values stay
            // in step with the times.
            const DovikPortState* q = p < x.dovik.size() ? &x.dovik[p] : nullptr;
            in.bytes.push_back(q ? q->in_fill() : 0);
            out.bytes.push_back(q ? q->out_fill() : 0);
            // The largest size seen over the captures becomes the scale, so one scale serves the
            // whole line.
            if (q) in.size = std::max<double>(in.size, q->in_size), out.size = std::max<double>(out.size, q->out_size);
        }
        return {in, out};
    }
    Panel used{"to send", "i", {}, 0};
    for (const DriverState& x : v.captures) {
        // The room is estimated from the most free space any port shows at this capture. With 1000
        // the most and 400 at this port, 600 bytes count as waiting.
        uint16_t room = 0;
        for (const VeldranePortState& q : x.veldrane) room = std::max(room, q.space);
        used.bytes.push_back(p < x.veldrane.size() ? room - std::min(room, x.veldrane[p].space) : 0);
        used.size = std::max<double>(used.size, room);
    }
    return {used};
}

std::string charts_html(const Diagnosis& d, size_t i, const Marks& m)
{
    const DriverView& v = d.drivers[i];
    // The same limit as in has_chart, tested first so that no empty section is written.
    if (v.captures.size() < 2) return "";
    // The times of the captures that have this driver, which may be fewer than all. d.seconds goes
    // to the chart as well, because runs index all the captures.
    std::vector<double> t;
    for (const DriverState& x : v.captures) t.push_back(d.seconds[x.capture]);
    std::string o = "<section id=\"queues" + std::to_string(i) + "\">\n<h2>Queues of the " + esc(v.name()) + " across the captures</h2>\n<p>";
    o += v.kind == capture::kDovik ? "Bytes waiting in each ring (<span class=\"ki\">input</span>, <span class=\"ko\">output</span>)"
                                   : "Bytes waiting to be sent (the most transmit room a port shows, less the port's own)";
    o += ": 0 at the bottom, the ring's size at the top left, the last value at the right; seconds from the first capture below; "
         "a finding's captures shaded.</p>\n<div class=\"charts\">\n";
    for (size_t p = 0; p < v.ports(); ++p) {
        int port = v.shown_port(p);
        // p runs over the ports of the driver's whole history; those that has_chart turns down get
        // no figure, and no link points to them.
        if (!has_chart(v, port)) continue;
        const PortMark* pm = mark_at(m, int(i), port);
        // A marked port's caption links back to its first finding, as its table row does, and its
        // chart is shaded with the port's runs.
        o += "<figure id=\"" + chart_id(int(i), port) + "\"" + (pm ? std::string(" class=\"") + sev(pm->severity).cls + "\"" : "") +
             "><figcaption>" + (pm ? "<a href=\"#" + group_id(pm->groups.front()) + "\">port " + std::to_string(port) + ": " +
                                         sev(pm->severity).word + "</a>"
                                   : "port " + std::to_string(port)) +
             "</figcaption>" + chart_svg(t, d.seconds, port_panels(v, p), pm ? pm->runs : std::vector<Run>{}) + "</figure>\n";
    }
    return o + "</div>\n</section>\n";
}

// --- the screens --------------------------------------------------------

// An attribute's class: its colours, the blink bit left out (a page shows
// the background it blinks on).
std::string attr_class(uint8_t attr) { return "a" + hex(attr & 0x7F, 2); }

// A screen as text in its colours: a run of cells of one attribute a span,
// blanks taken into the run before them when their background is its own.
std::string screen_html(const ReplayedScreen& s, size_t i, std::set<uint8_t>& attrs)
{
    // A list of any other length is a message about a failed replay; the title tells it all.
    if (s.cells.size() != 80 * 25) return "<p id=\"" + screen_id(i) + "\">" + esc(s.title) + "</p>\n";
    std::string o = "<figure id=\"" + screen_id(i) + "\"><figcaption>" + esc(s.title) + "</figcaption><div class=\"wide\"><pre class=\"screen\">";
    // -1 before the first cell, so that the first one opens a span even when it is blank.
    int open = -1;  // the attribute of the open span
    for (size_t c = 0; c < s.cells.size(); ++c) {
        uint8_t ch = uint8_t(s.cells[c]), attr = uint8_t((s.cells[c] >> 8) & 0x7F);
        bool blank = ch == 0 || ch == ' ';
        // A blank shows nothing but its background, so it joins the open span when the backgrounds
        // agree: a blank in 0F stays in a span of 07, while one in 17 opens a new span.
        if (open < 0 || (attr != open && !(blank && (attr >> 4) == (open >> 4)))) {
            if (open >= 0) o += "</span>";
            o += "<span class=\"" + attr_class(attr) + "\">";
            // Handed out to the caller, so that the style gets a class for each attribute used
            // here and none for the rest.
            attrs.insert(attr);
            open = attr;
        }
        // Cells go through the code page conversion one at a time and are then escaped; a zero
        // byte becomes a blank, as it has no place in HTML.
        o += blank ? " " : esc(capture_text(std::string(1, char(ch))));
        // A line break after column 79, inside the open span, which may go on in the next row; the
        // last row needs none.
        if (c % 80 == 79 && c + 1 < s.cells.size()) o += "\n";
    }
    // Closes the last span, which must be open because the screen has its 2000 cells.
    return o + "</span></pre></div></figure>\n";
}

std::string screens_html(const std::vector<ReplayedScreen>& screens, std::set<uint8_t>& attrs)
{
    if (screens.empty()) return "";
    std::string o = "<section id=\"screens\">\n<h2>The monitors' screens, replayed from the last capture</h2>\n";
    // Failed entries use up an index too, which keeps the ids in line with the ones see_html links
    // to.
    for (size_t i = 0; i < screens.size(); ++i) o += screen_html(screens[i], i, attrs);
    return o + "</section>\n";
}

// --- the page -----------------------------------------------------------

// Its style: the screen's and the printed page's.  Wide tables and the
// screens scroll inside their own box (.wide), so that the page itself never
// scrolls sideways; printed, the boxes show all, on A4, no row cut, the
// marks' and the screens' colours printed as a browser's default print
// would leave them out.
const char kStyle[] = R"(*{box-sizing:border-box}
body{font:14px/1.35 sans-serif;color:#111;margin:0 auto;padding:0 12px 2em;max-width:80em;overflow-wrap:anywhere}
h1{font-size:1.35em;margin:.4em 0 .1em}h2{font-size:1.15em;border-bottom:1px solid #999;margin:1.4em 0 .4em}
h3{font-size:1em;margin:.2em 0 .3em}p{margin:.3em 0}.sub{margin:0 0 .4em;color:#333;font-size:.9em}
.verdict{border:2px solid #888;border-radius:4px;padding:.3em .8em;margin:.4em 0}
.verdict.clean{border-color:#070}.verdict.wrong{border-color:#a00}.verdict.unsure{border-color:#a60}
.counts{font-size:1.15em;font-weight:bold}.clean{color:#060}.none{color:#777;font-weight:normal}
.lines{margin:.3em 0;padding-left:1.8em}.lines li{margin:.15em 0}.lines a{color:inherit}
.na{margin:.3em 0 .1em}ul.na{padding-left:1.8em}.remark{color:#8a5a00}
.fault,.fault>a,figure.fault a{color:#a00000}.warning,.warning>a,figure.warning a{color:#8a5a00}.note,.note>a,figure.note a{color:#0050a0}
.finding{border-left:4px solid;padding:.1em .7em;margin:.6em 0}.finding ul{margin:.2em 0;padding-left:1.4em}
.finding h3 small,.about,.status{color:#444;font-weight:normal}.finding>*:not(h3){color:#111}
.wide{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;margin:.3em 0;overflow-wrap:normal}td,th{border:1px solid #bbb;padding:.15em .4em;font-size:.85em;text-align:left;vertical-align:top}
th{background:#eee}.ports td{white-space:nowrap}.times{margin:.2em 0;padding-left:2.6em;columns:12em;font-size:.85em}.times span{color:#555}
tr.fault,tr.warning,tr.note{color:#111}tr.fault td{background:#fde4e0}tr.warning td{background:#fdf0d8}tr.note td{background:#e4eefa}
tr.fault td:first-child,tr.warning td:first-child,tr.note td:first-child{font-weight:bold;box-shadow:inset 4px 0 #c00}
b.dn{color:#a00000}:target{outline:3px solid #f0a000;outline-offset:1px}
.charts{display:grid;grid-template-columns:repeat(auto-fill,minmax(254px,1fr));gap:.5em}
.charts figure{margin:0;font-size:.8em}.charts figure.fault,.charts figure.warning,.charts figure.note{font-weight:bold}
svg text{font:9px sans-serif;fill:#444}svg .e{text-anchor:end}svg .fr{fill:#f8f8f8;stroke:#bbb}
svg path{fill:none;stroke-width:1.5}svg .i{stroke:#0050c0}svg .o{stroke:#c03000}.ki{color:#0050c0}.ko{color:#c03000}
svg .rfault{fill:#f4a8a0;opacity:.6}svg .rwarning{fill:#f0c878;opacity:.6}svg .rnote{fill:#a8c8f0;opacity:.6}
figure{margin:.8em 0}figcaption{font-weight:bold;margin-bottom:.2em}
pre.screen{font:13px/1.15 monospace;background:#000;display:inline-block;padding:4px;margin:0;overflow-wrap:normal}
@page{size:A4;margin:12mm}
@media print{body{max-width:none;padding:0;font-size:9pt;print-color-adjust:exact;-webkit-print-color-adjust:exact}.wide{overflow:visible}a{color:inherit;text-decoration:none}
td,th{font-size:7pt;padding:.1em .25em}tr,figure,.finding li,.lines li,.charts figure{break-inside:avoid}
h2,h3{break-after:avoid}thead{display:table-header-group}pre.screen{font-size:8.5px}:target{outline:none}}
)";

// The screens' colours: a class for each attribute they show.
std::string attr_style(const std::set<uint8_t>& attrs)
{
    // Each colour part is written as two hex digits, the form CSS takes.
    auto rgb = [](int i) { return "#" + hex(kVgaPalette[i][0], 2) + hex(kVgaPalette[i][1], 2) + hex(kVgaPalette[i][2], 2); };
    std::string o;
    // The low four bits are the text's colour and the next three the background's: attribute 1F is
    // colour 15 on 1.
    for (uint8_t a : attrs) o += "." + attr_class(a) + "{color:" + rgb(a & 15) + ";background:" + rgb(a >> 4 & 7) + "}";
    return o;
}

std::string head_html(const Diagnosis& d, const std::set<uint8_t>& attrs)
{
    // The attributes must be complete by now, or spans on the page would lack their class. The
    // site's name is escaped; the style goes in as it is.
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Diagnosis of " +
           esc(d.site.name) + "</title>\n<style>\n" + kStyle + attr_style(attrs) + "\n</style>\n</head>\n";
}

// The title and one line of what was captured.
std::string header_html(const Diagnosis& d)
{
    std::string o = "<h1>Diagnosis of " + esc(d.site.name) + "</h1>\n<p class=\"sub\">" + plural(d.site.captures, "capture", "captures");
    // The last capture's seconds count from the first, so they are the whole time covered; a
    // single capture covers none.
    if (d.seconds.size() > 1) o += " over " + secs(d.seconds.back());
    if (!d.clock(0).empty()) o += " from " + esc(d.clock(0));
    o += d.site.lines() ? " with line states" : " without line states";
    o += "; " + esc(d.system());
    // A driver without captures is passed over, as there is no last state to read its port count
    // from.
    for (const DriverView& v : d.drivers)
        if (!v.captures.empty()) o += "; " + esc(v.name()) + ", " + plural(v.captures.back().nports, "port", "ports");
    return o + "</p>\n";
}

}  // namespace

std::string report_html(const Diagnosis& d, const std::vector<ReplayedScreen>& screens)
{
    // Made once and lent to the tables and charts, so that both show the same severity and link
    // for a port.
    Marks m = marks_of(d);
    std::string body = header_html(d) + verdict_html(d) + findings_html(d, screens) + not_applied_html(d) + site_html(d) +
                       chain_html(*d.capture);
    // The sections of a driver read its last capture, so a driver without one gets none. Its index
    // stays the one in d.drivers, on which the ids depend.
    for (size_t i = 0; i < d.drivers.size(); ++i)
        if (!d.drivers[i].captures.empty()) body += driver_html(d, i) + ports_html(d, i, m) + charts_html(d, i, m);
    std::set<uint8_t> attrs;
    // Must run before head_html below, because it fills attrs.
    body += screens_html(screens, attrs);
    return head_html(d, attrs) + "<body>\n" + body + "</body>\n</html>\n";
}

}  // namespace simpc
