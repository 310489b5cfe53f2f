/*
 * Turns a diagnosis of captured driver states into one self-contained HTML page. Work comes in two
 * stages: replay_screens simulates the monitor programs on the last capture, pressing planned keys
 * and copying the text screen at chosen ones, and report_html then writes the diagnosis and those
 * screens into a single string. A Plan carries the keys and the shot titles into run_plan, whose
 * key callback pairs them up by position. A replay that fails yields an entry with a title and no
 * cells, so the page can say what happened instead of losing the findings.
 */
#include "simpc/report.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "simpc/capture.h"
#include "simpc/cli/png.h"
#include "simpc/hex.h"
#include "simpc/machine/cp437.h"
#include "simpc/simulation.h"

namespace simpc {

namespace {

using json = nlohmann::json;

// Works character by character, so the ampersands it adds are not escaped again; text passed
// through twice would be. The single quote stays as it is, so the result fits element text and
// attributes in double quotes.
std::string esc(const std::string& s)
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
std::string text437(const std::string& bytes) { return esc(cp437_to_utf8(bytes)); }

// keys and titles run in parallel: entry n of one belongs to entry n of the other, which is how
// run_plan finds the title when the n-th key is seen. Add keys through key() so that they stay in
// step.
struct Plan {
    json keys = json::array();
    std::vector<std::string> titles;  // the screen each key's shot shows; "" not kept
    uint64_t at = 0;
    // after_ms counts from the previous key, while the scenario wants times from the start, so the
    // sum is kept in at. Keys added with 1000 and then 500 get at_ms 1000 and 1500.
    void key(const std::string& name, uint64_t after_ms, const std::string& title = "")
    {
        at += after_ms;
        keys.push_back({{"key", name}, {"at_ms", at}});
        titles.push_back(title);
    }
};

// Appends to out and lets no std::exception from building or running the simulation escape; such a
// failure becomes an entry whose title is the reason and whose cells are empty.
void run_plan(const std::string& capture, size_t from, const std::string& program, const std::string& tail,
              const Plan& plan, std::vector<ReplayedScreen>& out)
{
    // The replay gets ten seconds beyond the last key to finish. A plan whose last key comes at
    // 4000 ms stops at 14000.
    json sc = {{"capture", capture}, {"capture_from", from}, {"keys", plan.keys}, {"stop_at_ms", plan.at + 10000}};
    std::unique_ptr<Simulation> made;
    try {
        made = std::make_unique<Simulation>(sc, ScenarioSource(capture));
    } catch (const std::exception& e) {
        // The findings stand without the screens: the page says why they are missing.
        out.push_back({program + ": not replayed: " + e.what(), {}});
        return;
    }
    Simulation& sim = *made;
    sim.machine().set_tracing(false);
    size_t seen = 0;
    // Called as the program sees each key, while the screen still holds what was drawn before the
    // key acts. The count must go up for untitled keys too, or each later title would land on the
    // wrong shot.
    sim.bios().on_key_seen = [&](const Key&) {
        if (seen < plan.titles.size() && !plan.titles[seen].empty()) {
            ReplayedScreen s{plan.titles[seen], {}};
            // Cells go row by row, the character in the low byte and the attribute in the high
            // one: an A (41h) with attribute 07h is stored as 0741h. screen_html relies on both
            // the order and the packing.
            for (int r = 0; r < 25; ++r)
                for (int c = 0; c < 80; ++c) s.cells.push_back(uint16_t(sim.bios().char_at(c, r) | sim.bios().attr_at(c, r) << 8));
            out.push_back(std::move(s));
        }
        ++seen;
    };
    try {
        sim.run(find_program(program), tail);
    } catch (const std::exception& e) {
        out.push_back({program + ": not replayed: " + e.what(), {}});
    }
    // Shots taken before the end stay in out, and this note follows them.
    if (!sim.machine().exited())
        out.push_back({program + ": the replay ended early: " + sim.machine().stop_reason(), {}});
}

}  // namespace

// Gives no screens for a diagnosis without captures or from a system that is not multiuser.
// Otherwise one program is run for each kind of driver found, and both lists of shots land in one
// vector, dovikx first.
std::vector<ReplayedScreen> replay_screens(const std::string& capture_path, const Diagnosis& d)
{
    std::vector<ReplayedScreen> out;
    const Capture& c = *d.capture;
    if (c.steps.empty() || !c.multiuser) return out;
    // An index from 0; run_plan is handed last + 1, the capture's number counted from 1.
    size_t last = c.steps.size() - 1;
    // The monitors find the first driver of their kind in the chain.
    const DriverView *dovik = nullptr, *veldrane = nullptr;
    // The outer loop follows the chain of the last capture, and the null tests below keep the
    // first match, so the order of d.drivers does not decide which one is taken. A view belongs to
    // a chain entry when kind, segment and offset all agree.
    for (const CaptureDriver& cd : c.steps[last].drivers)
        for (const DriverView& v : d.drivers)
            if (v.kind == cd.kind && v.seg == cd.seg && v.off == cd.off) {
                if (cd.kind == capture::kDovik && !dovik) dovik = &v;
                if (cd.kind == capture::kVeldrane && !veldrane) veldrane = &v;
            }
    if (dovik) {
        // A set, because several findings may name one port and because the walk below can page
        // forward but not back: the ports must come once each and in ascending order. The port
        // test comes first, since a finding about the whole site has a negative driver index.
        std::set<int> ports;
        for (const Finding& f : d.findings)
            if (f.port >= 0 && &d.drivers[size_t(f.driver)] == dovik) ports.insert(f.port);
        Plan p;
        p.key("Space", 1000);
        p.key("Enter", 500, "dovikx: driver overview");
        // Each key's shot shows the page before the key acts: the port's
        // page (with its line state, asked for by L, when the capture has
        // them) shows at the key that leaves it.
        bool lines = (c.flags & 1) != 0;
        // The page the program stands at. For ports 2 and 5 without line states the keys are PgDn
        // to reach 2, three PgDn to reach 5, and Esc; the first of those three carries the title
        // of port 2 and Esc that of port 5.
        int at = 1;
        std::string shown;
        uint64_t wait = 300;
        for (int port : ports) {
            for (; at < port; ++at) {
                p.key("PgDn", wait, shown);
                // The title belongs to the first key that leaves the page; the pages paged through
                // on the way get none, and a short wait is enough for them.
                shown.clear();
                wait = 150;
            }
            // When L is pressed the port's page has no title yet, so no shot is taken before the
            // line state was asked for.
            if (lines) p.key("L", 300, shown);
            shown = "dovikx: port " + std::to_string(port) + " page";
            // How long the page stands before the key that leaves it: 3000 ms when line states
            // were asked for, 500 otherwise.
            wait = lines ? 3000 : 500;
        }
        p.key("Esc", wait, shown);
        run_plan(capture_path, last + 1, "dovikx", "", p, out);
    }
    if (veldrane) {
        // Counts from the driver's last state, at most 64 ports, in pages of eight rounded up: 20
        // ports make 3 pages. No ports still make one page, since the program needs its Esc.
        int ports = std::min<int>(veldrane->at.empty() ? 0 : veldrane->at.back().nports, 64);
        int pages = std::max(1, (ports + 7) / 8);
        Plan p;
        p.key("Space", 1000, "VELDRAX: overview");
        for (int i = 0; i < pages; ++i) {
            // The upper number is clipped to the last port: with 20 ports the titles end in 0 to
            // 7, 8 to 15 and 16 to 19. The outer max keeps an empty table at 0 to 0 rather than 0
            // to -1.
            std::string t = "VELDRAX: port table, ports " + std::to_string(8 * i) + " to " +
                            std::to_string(std::max(8 * i, std::min(ports, 8 * i + 8) - 1));
            // Each key is titled with the page it leaves, so the last page is shot at Esc.
            p.key(i + 1 < pages ? "PgDn" : "Esc", 2500, t);
        }
        run_plan(capture_path, last + 1, "VELDRAX", "/1", p, out);
    }
    return out;
}

namespace {

// Anything but a full 80 by 25 screen is taken for a message from run_plan, and its title alone is
// printed.
std::string screen_html(const ReplayedScreen& s)
{
    if (s.cells.size() != 80 * 25) return "<p>" + esc(s.title) + "</p>\n";
    std::string o = "<figure><figcaption>" + esc(s.title) + "</figcaption><pre class=\"screen\">";
    for (int r = 0; r < 25; ++r) {
        int c = 0;
        // Neighbouring cells with the same attribute share one span, which keeps the page small.
        // The cell at c matches its own attribute, so e ends beyond c and the loop moves on.
        while (c < 80) {
            uint8_t attr = uint8_t(s.cells[size_t(r * 80 + c)] >> 8);
            std::string run;
            int e = c;
            for (; e < 80 && uint8_t(s.cells[size_t(r * 80 + e)] >> 8) == attr; ++e) {
                uint8_t ch = uint8_t(s.cells[size_t(r * 80 + e)]);
                // Character 0 shows as a blank on the screen but cannot stand in HTML, so it
                // becomes a space.
                run += ch == 0 ? " " : esc(cp437_utf8(ch));
            }
            // The low four bits choose the text colour and the next three the background; the top
            // bit is dropped. Attributes 1Fh and 9Fh both give f15 b1.
            o += "<span class=\"f" + std::to_string(attr & 15) + " b" + std::to_string(attr >> 4 & 7) + "\">" + run + "</span>";
            c = e;
        }
        o += "\n";
    }
    return o + "</pre></figure>\n";
}

// A chart of one port's queue fill (percent of each ring) across the captures.
std::string chart(const std::vector<double>& t, const std::vector<std::pair<std::string, std::vector<double>>>& series)
{
    // The frame's rect below spells out 240 and 60 again, so a change of size has to be made in
    // both places.
    const double w = 240, h = 60;
    // With no captures, or none later than the first, the span is 1, so that the points are not
    // divided by zero.
    double span = t.empty() || t.back() <= t.front() ? 1 : t.back() - t.front();
    static const char* const colours[] = {"#0050c0", "#c03000"};
    std::string o = "<svg class=\"chart\" width=\"" + std::to_string(int(w)) + "\" height=\"" + std::to_string(int(h)) +
                    "\" viewBox=\"0 0 " + std::to_string(int(w)) + " " + std::to_string(int(h)) +
                    "\" role=\"img\"><rect x=\"0\" y=\"0\" width=\"240\" height=\"60\" fill=\"#f8f8f8\" stroke=\"#bbb\"/>";
    for (size_t k = 0; k < series.size(); ++k) {
        std::string pts;
        for (size_t i = 0; i < t.size() && i < series[k].second.size(); ++i) {
            char b[48];
            // Values run from 0 to 1, with a margin of 4 on each side. SVG counts y downwards,
            // hence the subtraction: a half-full ring halfway through the time lands at
            // 120.0,30.0.
            std::snprintf(b, sizeof b, "%.1f,%.1f ", 4 + (w - 8) * (t[i] - t.front()) / span, h - 4 - (h - 8) * series[k].second[i]);
            pts += b;
        }
        // The two colours are those of key1 and key2 in kStyle, which the legend uses; change them
        // together.
        o += "<polyline fill=\"none\" stroke=\"" + std::string(colours[k % 2]) + "\" stroke-width=\"2\" points=\"" + pts + "\"/>";
    }
    return o + "</svg>";
}

// The f and b colour classes that screen_html names are not here; report_html appends them from
// the palette.
const char kStyle[] = R"(body{font-family:sans-serif;margin:1.5em;color:#111;max-width:70em}
h1{font-size:1.5em}h2{font-size:1.2em;border-bottom:1px solid #999;margin-top:1.6em}
table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #bbb;padding:.15em .4em;font-size:.85em;text-align:left}
th{background:#eee}.fault{color:#a00000;font-weight:bold}.warning{color:#8a5a00;font-weight:bold}
li.finding{margin-bottom:.8em}.clean{color:#006000;font-weight:bold}
pre.screen{font-family:monospace;font-size:13px;line-height:1.15;background:#000;display:inline-block;padding:4px;margin:0}
figure{margin:1em 0}figcaption{font-weight:bold;margin-bottom:.3em}
.charts{display:flex;flex-wrap:wrap;gap:.6em}.charts div{font-size:.8em}
.key1{color:#0050c0}.key2{color:#c03000}
)";

}  // namespace

// Appends the sections in page order to one string. d.capture must be set, d.seconds must reach
// every capture shown, and a finding's driver is either negative or an index into d.drivers.
std::string report_html(const Diagnosis& d, const std::vector<ReplayedScreen>& screens)
{
    const Capture& c = *d.capture;
    std::string css = kStyle;
    // Sixteen text colours but eight backgrounds, since screen_html keeps three background bits.
    for (int i = 0; i < 16; ++i) {
        std::string rgb = "#" + hex(kVgaPalette[i][0], 2) + hex(kVgaPalette[i][1], 2) + hex(kVgaPalette[i][2], 2);
        css += ".f" + std::to_string(i) + "{color:" + rgb + "}";
        if (i < 8) css += ".b" + std::to_string(i) + "{background:" + rgb + "}";
    }
    std::string o = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Diagnosis of " +
                    esc(c.name) + "</title>\n<style>\n" + css + "\n</style>\n</head>\n<body>\n";
    o += "<h1>Diagnosis of " + esc(c.name) + "</h1>\n";
    o += d.findings.empty() ? "<p class=\"clean\">Nothing wrong found.</p>\n"
                            : "<p>" + std::to_string(d.findings.size()) + " finding" + (d.findings.size() == 1 ? "" : "s") +
                                  ", most serious first.</p>\n";

    // The site.
    o += "<h2>Site</h2>\n<table>\n";
    // Writes both arguments as they stand because some values hold entities already; text that
    // needs escaping is escaped by the caller.
    auto row = [&](const std::string& k, const std::string& v) { o += "<tr><th>" + k + "</th><td>" + v + "</td></tr>\n"; };
    row("System", esc(d.system()));
    row("Captures", std::to_string(c.steps.size()) + (c.steps.size() > 1 ? ", " + std::to_string(c.interval) + " s apart (asked for)" : "") +
                        (c.flags & 1 ? ", with line states (/L)" : ", without line states"));
    std::string times;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        // Of more than ten captures the first eight and the last are listed. With 12, the index
        // jumps from 8 to 11, the body prints capture 12, and the loop ends; 9 or 10 are listed in
        // full.
        if (i == 8 && c.steps.size() > 10) {
            times += ", &#8230;";
            i = c.steps.size() - 1;
        }
        char b[96];
        std::string clock = d.clock(i);
        // The temporary string behind c_str() lives until the end of this statement, long enough
        // for snprintf to copy it.
        std::snprintf(b, sizeof b, "%s%zu: %s (%.1f s)", times.empty() ? "" : ", ", i + 1,
                      clock.empty() ? ("BIOS ticks " + std::to_string(c.steps[i].ticks)).c_str() : clock.c_str(), d.seconds[i]);
        times += b;
    }
    row("Date and time of each capture", times);
    o += "</table>\n";

    // The device chain.
    o += "<h2>Device chain</h2>\n<table>\n<tr><th>#</th><th>Header</th><th>Name</th><th>Attribute</th></tr>\n";
    for (size_t i = 0; i < c.chain.size(); ++i) {
        const ChainHeader& h = c.chain[i];
        // In a DOS device header the attribute word stands at offset 4, low byte first, and the
        // name begins at offset 10.
        std::string nm(h.bytes.begin() + 10, h.bytes.end());
        o += "<tr><td>" + std::to_string(i + 1) + "</td><td>" + hex(h.seg) + ":" + hex(h.off) + "</td><td>" + text437(nm) +
             "</td><td>" + hex(uint16_t(h.bytes[4] | h.bytes[5] << 8)) + "h</td></tr>\n";
    }
    o += "</table>\n";

    // Each driver.
    for (const DriverView& v : d.drivers) {
        // A driver without any state has no last state to show, and back() on an empty vector is
        // undefined.
        if (v.at.empty()) continue;
        const DriverState& s = v.at.back();
        o += "<h2>" + esc(v.name()) + "</h2>\n<table>\n";
        row("Found at", "captures " + std::to_string(v.at.front().capture + 1) + " to " + std::to_string(s.capture + 1) +
                            ", chain header " + std::to_string(s.d->chain_index + 1));
        row("Ports", std::to_string(s.nports));
        row(v.kind == capture::kDovik ? "Date" : "Revision", text437(s.date));
        if (v.kind == capture::kDovik) {
            row("Board window", hex(s.d->window_seg) + ":0000, board " +
                                    (s.d->board ? "memory at " + hex(s.d->board, 8) + "h" : std::string("below 1 MB")));
            row("Master lock", hex(s.master_lock, 2) + "h");
            // The cut is made on the raw bytes, before conversion, so it cannot split a UTF-8
            // sequence or an entity.
            row("Board message", s.has_message ? text437(s.message.substr(0, 300)) + (s.message.size() > 300 ? "&#8230;" : "")
                                               : "not captured");
        } else {
            row("Entry point", hex(v.seg) + ":" + hex(s.d->serial_entry));
        }
        o += "</table>\n";
    }

    // The findings.
    o += "<h2>Findings</h2>\n";
    if (d.findings.empty()) o += "<p class=\"clean\">None: every port's queues move or stand empty, and its lines are up.</p>\n";
    else o += "<ol>\n";
    for (const Finding& f : d.findings) {
        // A negative driver means the whole site, and a negative port the whole driver.
        std::string place = f.driver < 0 ? "Site" : d.drivers[size_t(f.driver)].name() + (f.port >= 0 ? ", port " + std::to_string(f.port) : "");
        // Each literal holds the end of the class name, the end of the tag and the visible word.
        o += "<li class=\"finding\"><span class=\"" + std::string(f.severity == Finding::kFault ? "fault\">FAULT" : "warning\">WARNING") +
             "</span> " + esc(place) + ": " + esc(f.what) + " <small>(" + esc(f.rule) + ")</small>\n<ul>\n";
        for (const Evidence& e : f.evidence) o += "<li>" + esc(e.text) + "</li>\n";
        o += "<li><b>Check:</b> " + esc(f.check) + "</li>\n</ul></li>\n";
    }
    if (!d.findings.empty()) o += "</ol>\n";

    // Every port, at the last capture.
    for (const DriverView& v : d.drivers) {
        if (v.at.empty()) continue;
        const DriverState& s = v.at.back();
        o += "<h2>Ports of the " + esc(v.name()) + " at " + esc(d.when(s.capture)) + "</h2>\n<table>\n";
        if (v.kind == capture::kDovik) {
            // The host's pointer is the head of the input ring but the tail of the output ring, so
            // the row below takes head then tail for input and tail then head for output. Keep
            // both lists in step.
            o += "<tr><th>Port</th><th>Input size</th><th>Host ptr</th><th>Board ptr</th><th>Waiting</th><th>Reader waits</th>"
                 "<th>Output size</th><th>Host ptr</th><th>Board ptr</th><th>Waiting</th><th>Writer waits</th>"
                 "<th>Use</th><th>Handshaking</th><th>Baud code</th><th>Line format</th><th>Lines</th></tr>\n";
            for (size_t p = 0; p < s.dovik.size(); ++p) {
                const DovikPortState& q = s.dovik[p];
                std::string hs;
                if (q.prot & 4) hs += "XON/XOFF ";
                if (q.prot & 1) hs += "DTR/DSR ";
                if (q.prot & 2) hs += "RTS/CTS ";
                static const char* const results[] = {"", "lock held by driver", "board queue stalled", "no reply",
                                                      "not asked (a key waited)"};
                // Negative means no question was put, 0 that an answer came; its text is empty
                // because the signals are appended below. A result past the table is printed as a
                // number instead of indexing beyond it.
                std::string lines = q.line_result < 0 ? "not asked"
                                    : size_t(q.line_result) < std::size(results) ? results[q.line_result]
                                                                                  : "result " + std::to_string(q.line_result);
                if (q.line_result == 0) {
                    static const char* const n[] = {"CTS", "CD", "DSR"};
                    // A set bit means the signal is down: line_bits 04h gives CTS up, CD down, DSR
                    // up.
                    static const uint8_t b[] = {0x01, 0x04, 0x10};
                    for (int i = 0; i < 3; ++i) lines += std::string(lines.empty() ? "" : " ") + n[i] + (q.line_bits & b[i] ? " down" : " up");
                }
                o += "<tr><td>" + std::to_string(v.shown_port(p)) + "</td><td>" + std::to_string(q.in_size) + "</td><td>" + hex(q.s.in_head) +
                     "</td><td>" + hex(q.s.in_tail) + "</td><td>" + std::to_string(q.in_fill()) + "</td><td>" + (q.s.in_wait ? "Yes" : "No") +
                     "</td><td>" + std::to_string(q.out_size) + "</td><td>" + hex(q.s.out_tail) + "</td><td>" + hex(q.s.out_head) +
                     "</td><td>" + std::to_string(q.out_fill()) + "</td><td>" + (q.s.out_wait ? "Yes" : "No") + "</td><td>" +
                     (q.console() ? "console" : "AUX/printer") + "</td><td>" + (hs.empty() ? "None" : hs) + "</td><td>" +
                     std::to_string(q.baud) + "</td><td>" + hex(q.word, 2) + "h</td><td>" + lines + "</td></tr>\n";
            }
        } else {
            o += "<tr><th>Port</th><th>Trans space</th><th>Trans count</th><th>Recv count</th><th>CTS</th><th>DSR</th><th>XON</th>"
                 "<th>Last recv</th><th>Last sent</th><th>Diagnostic bytes</th><th>Modem status</th></tr>\n";
            // Bounded by both the stored entries and the port count, as the two may differ.
            for (size_t p = 0; p < s.veldrane.size() && p < s.nports; ++p) {
                const VeldranePortState& q = s.veldrane[p];
                std::string diag = !q.diag_asked ? "not asked" : !q.diag_result ? "not offered" :
                    hex(q.diag[0], 2) + " " + hex(q.diag[1], 2) + " " + hex(q.diag[2], 2) + " " + hex(q.diag[3], 2);
                // Values from 100h up lie outside a status byte and mark that there was no room to
                // ask.
                std::string msr = q.msr < 0 ? "not asked" : q.msr >= 0x100 ? "no room to ask" : hex(uint8_t(q.msr), 2) + "h";
                o += "<tr><td>" + std::to_string(v.shown_port(p)) + "</td><td>" + hex(q.space) + "</td><td>" + hex(q.tx_count) +
                     "</td><td>" + hex(q.rx_count) + "</td><td>" + (q.prot & 4 ? "Yes" : "No") + "</td><td>" +
                     (q.prot & 2 ? "Yes" : "No") + "</td><td>" + (q.prot & 1 ? "Yes" : "No") + "</td><td>" + hex(q.r_char, 2) +
                     "</td><td>" + hex(q.t_char, 2) + "</td><td>" + diag + "</td><td>" + msr + "</td></tr>\n";
            }
        }
        o += "</table>\n";

        // The queues across the captures.
        if (v.at.size() < 2) continue;
        // One time for each state of this driver, not for each capture, so the points of every
        // series below line up with t even if the driver is absent from some captures.
        std::vector<double> t;
        for (const DriverState& x : v.at) t.push_back(d.seconds[x.capture]);
        o += "<h2>Queues of the " + esc(v.name()) + " across the captures</h2>\n<p>";
        o += v.kind == capture::kDovik ? "Fill of each ring from empty (bottom) to full (top): <span class=\"key1\">input</span>, "
                                         "<span class=\"key2\">output</span>."
                                       : "<span class=\"key1\">Transmit room in use</span> (of the most room a port shows), from 0 to all.";
        o += "</p>\n<div class=\"charts\">\n";
        for (size_t p = 0; p < v.ports(); ++p) {
            std::vector<std::pair<std::string, std::vector<double>>> series;
            if (v.kind == capture::kDovik) {
                std::vector<double> in, out;
                for (const DriverState& x : v.at) {
                    const DovikPortState* q = p < x.dovik.size() ? &x.dovik[p] : nullptr;
                    // A port missing from a state, or a ring of size 0, counts as empty: this
                    // avoids the division and still adds a point, which keeps the series as long
                    // as t.
                    in.push_back(q && q->in_size ? double(q->in_fill()) / q->in_size : 0);
                    out.push_back(q && q->out_size ? double(q->out_fill()) / q->out_size : 0);
                }
                series = {{"input", in}, {"output", out}};
            } else {
                if (p >= v.at.back().nports) break;
                std::vector<double> used;
                for (const DriverState& x : v.at) {
                    uint16_t room = 0;
                    // The yardstick is the largest free space any port shows in that same capture.
                    // If that is 400h and this port has 100h free, its point is 0.75; the port
                    // with the most space stands at 0.
                    for (const VeldranePortState& q : x.veldrane) room = std::max(room, q.space);
                    double u = p < x.veldrane.size() && room ? double(room - std::min(room, x.veldrane[p].space)) / room : 0;
                    used.push_back(u);
                }
                series = {{"transmit", used}};
            }
            o += "<div>port " + std::to_string(v.shown_port(p)) + "<br>" + chart(t, series) + "</div>\n";
        }
        o += "</div>\n";
    }

    // The screens.
    if (!screens.empty()) {
        o += "<h2>The monitors' screens, replayed from the last capture</h2>\n";
        for (const ReplayedScreen& s : screens) o += screen_html(s);
    }
    o += "</body>\n</html>\n";
    return o;
}

}  // namespace simpc
