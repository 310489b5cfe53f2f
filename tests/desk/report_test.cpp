// The report page of simpc --diagnose --html as a text: mpsnap captures a
// machine in the simulated PC, the diagnosis reads the file, the page is
// made from both and the monitors' screens replayed from it.  What the page
// says and links, read from its HTML; how a browser lays it out is
// tests/desk/report_layout.py's (report_browser.sh).
#include <gtest/gtest.h>

#include <cmath>

#include <map>
#include <regex>
#include <set>

#include <algorithm>
#include <sstream>

#include "harness.h"
#include "simpc/capture/capture.h"
#include "simpc/desk/diagnose.h"
#include "simpc/desk/report.h"

namespace {

using json = nlohmann::json;

// A site as the desk gets it: the capture file mpsnap wrote in the machine,
// read back and diagnosed.
struct Site {
    std::string file;
    std::unique_ptr<simpc::Capture> capture;
    simpc::Diagnosis d;
    std::vector<simpc::ReplayedScreen> screens;
    std::string page() const { return simpc::report_html(d, screens); }
};

std::unique_ptr<Site> site_of(const json& sc, const std::string& tail, const char* name)
{
    simpc::Simulation sim(sc);
    sim.machine().set_tracing(false);
    sim.run(test::exe("mpsnap"), tail);
    const auto* f = sim.dos().file("C:\\MPSNAP.DAT");
    if (!f) throw std::runtime_error("no C:\\MPSNAP.DAT: " + sim.dos().stdout_bytes());
    auto s = std::make_unique<Site>();
    s->file = test::write_temp(*f, name);
    s->capture = std::make_unique<simpc::Capture>(simpc::parse_capture(*f, name));
    s->d = simpc::diagnose(*s->capture);
    s->screens = simpc::replay_screens(s->file, s->d);
    return s;
}

// The printer on port 3 holds its CTS down; its baud rate and line format
// are not the defaults, its handshaking both RTS/CTS and XON/XOFF.
json printer_site()
{
    return {{"os", json::object()},
            {"dovik",
             {{"nports", 4},
              {"mu_prot", {0, 0, 6, 0}},
              {"mu_baud", {14, 14, 16, 14}},
              {"mu_word", {3, 3, 0x1B, 3}},
              {"line_bits", {0, 0, 1, 0}},
              {"traffic", {{{"port", 2}, {"write_per_s", 300}, {"tx_per_s", 0}, {"writer", true}}}}}}};
}

// The element that opens with `open` (its first occurrence) up to the end
// of the element: the page's sections, articles, rows and figures do not
// nest in their own kind.
std::string element(const std::string& page, const std::string& open, const char* tag)
{
    size_t at = page.find(open);
    if (at == std::string::npos) return "";
    size_t end = page.find(std::string("</") + tag + ">", at);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::set<std::string> all(const std::string& s, const std::regex& re)
{
    std::set<std::string> out;
    for (std::sregex_iterator it(s.begin(), s.end(), re), e; it != e; ++it) out.insert((*it)[1]);
    return out;
}

// A replayed screen's row as text.
std::string screen_row(const simpc::ReplayedScreen& s, int row)
{
    std::string t;
    for (int c = 0; c < 80; ++c) t += char(s.cells[size_t(row * 80 + c)] & 0xFF);
    return t;
}

// The text after a label on a replayed screen, to its first two blanks.
std::string field(const simpc::ReplayedScreen& s, const std::string& label)
{
    for (int r = 0; r < 25; ++r) {
        std::string row = screen_row(s, r);
        size_t at = row.find(label);
        if (at == std::string::npos) continue;
        std::string v = row.substr(at + label.size());
        return v.substr(0, v.find("  "));
    }
    return "";
}

const simpc::ReplayedScreen* screen_titled(const Site& s, const std::string& title)
{
    for (const auto& sc : s.screens)
        if (sc.title == title && !sc.cells.empty()) return &sc;
    return nullptr;
}

TEST(ReportPage, LeadsWithTheVerdictAndLinksEveryFindingToItsDetails)
{
    auto s = site_of(printer_site(), "/N:3 /I:2 /L", "printer.dat");
    ASSERT_FALSE(s->d.groups.empty());
    std::string page = s->page();
    size_t verdict = page.find("<section id=\"verdict\"");
    ASSERT_NE(verdict, std::string::npos);
    EXPECT_LT(verdict, page.find("<table"));
    EXPECT_LT(verdict, page.find("<h2>"));
    std::string v = element(page, "<section id=\"verdict\"", "section");
    EXPECT_NE(v.find("1 fault</span>"), std::string::npos) << v;
    for (size_t g = 0; g < s->d.groups.size(); ++g) {
        std::string id = "f" + std::to_string(g + 1);
        EXPECT_NE(v.find("<a href=\"#" + id + "\">"), std::string::npos) << id << " has no line in the verdict";
        EXPECT_GT(page.find("<article id=\"" + id + "\""), verdict) << id;
    }
    // Every link within the page has its target; nothing else is linked, no script.
    std::set<std::string> ids = all(page, std::regex("id=\"([^\"]+)\"")), links = all(page, std::regex("href=\"#([^\"]*)\""));
    for (const std::string& l : links) EXPECT_TRUE(ids.count(l)) << "#" << l << " links to nothing";
    EXPECT_EQ(all(page, std::regex("(href=\"[^#])")).size(), 0u);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);
}

TEST(ReportPage, FindingLinksToItsPortsMarkedRowChartAndScreen)
{
    auto s = site_of(printer_site(), "/N:3 /I:2 /L", "printer.dat");
    ASSERT_EQ(s->d.findings.size(), 1u) << s->d.findings.front().rule;
    ASSERT_EQ(s->d.findings[0].port, 3);
    std::string page = s->page();
    std::string article = element(page, "<article id=\"f1\"", "article");
    const simpc::ReplayedScreen* port3 = screen_titled(*s, "dovikx: port 3 page");
    ASSERT_NE(port3, nullptr);
    std::string screen = "s" + std::to_string(port3 - s->screens.data() + 1);
    for (std::string target : {"p0-3", "c0-3", screen.c_str()})
        EXPECT_NE(article.find("<a href=\"#" + target + "\">"), std::string::npos) << target << " in " << article;
    EXPECT_NE(page.find("<figure id=\"" + screen + "\"><figcaption>dovikx: port 3 page</figcaption>"), std::string::npos);
    // Port 3's row marked (its number links back), the others not.
    EXPECT_NE(page.find("<tr id=\"p0-3\" class=\"fault\"><td><a href=\"#f1\">3</a></td>"), std::string::npos);
    for (int p : {1, 2, 4}) EXPECT_NE(page.find("<tr id=\"p0-" + std::to_string(p) + "\"><td>"), std::string::npos) << p;
    EXPECT_NE(page.find("<figure id=\"c0-3\" class=\"fault\">"), std::string::npos);
    EXPECT_NE(page.find("<figure id=\"c0-2\">"), std::string::npos);
}

// The port table says what dovikx's port page says of the same port.
TEST(ReportPage, PortTableInTheMonitorsOwnWords)
{
    auto s = site_of(printer_site(), "/N:3 /I:2 /L", "printer.dat");
    const simpc::ReplayedScreen* port3 = screen_titled(*s, "dovikx: port 3 page");
    ASSERT_NE(port3, nullptr);
    std::string row = element(s->page(), "<tr id=\"p0-3\"", "tr");
    std::string baud = field(*port3, "Baud Rate......"), handshaking = field(*port3, "Handshaking...."),
                channel = field(*port3, "Channel type...");
    EXPECT_EQ(baud, "9600 (8/Even/1)");
    for (const std::string& said : {baud, handshaking, channel})
        EXPECT_NE(row.find("<td>" + said + "</td>"), std::string::npos) << "\"" << said << "\" not in " << row;
    // The three lines in one cell, in the port page's order (CTS, DSR, CD).
    std::string lines;
    for (const char* l : {"CTS............", "DSR............", "CD............."})
        lines += (lines.empty() ? "" : " / ") + (field(*port3, l) == "Down" ? std::string("<b class=\"dn\">Down</b>") : field(*port3, l));
    EXPECT_EQ(lines, "<b class=\"dn\">Down</b> / Up / Up");
    EXPECT_NE(row.find("<td>" + lines + "</td>"), std::string::npos) << row;
    EXPECT_NE(row.find("<td>511 of 512</td><td>Yes</td>"), std::string::npos) << row;
}

// A chart's path ("M30 69h95l95-29") as the x of each of its points.
std::vector<int> path_xs(const std::string& d)
{
    std::vector<int> xs;
    std::smatch m;
    std::string rest = d;
    int x = 0;
    while (std::regex_search(rest, m, std::regex("^([Mhl])(-?\\d+)(?:[ ]?(-?\\d+))?"))) {
        x = m[1] == "M" ? std::stoi(m[2]) : x + std::stoi(m[2]);
        xs.push_back(x);
        rest = m.suffix();
    }
    return xs;
}

// The chart of port 3: the rings' sizes as its scale, the seconds from the
// first capture as its axis, the finding's captures shaded from the x of
// the run's first capture to the x of its last.
TEST(ReportPage, ChartHasItsScaleTimeAxisAndTheFindingsRun)
{
    auto s = site_of(printer_site(), "/N:3 /I:2 /L", "printer.dat");
    ASSERT_EQ(s->d.seconds.size(), 3u);
    simpc::Finding& f = s->d.findings.at(0);
    std::string chart = element(s->page(), "<figure id=\"c0-3\"", "figure");
    for (const char* label : {">1024</text>", ">512</text>", ">0 s</text>", ">4.0 s</text>"})
        EXPECT_NE(chart.find(label), std::string::npos) << label << " in " << chart;
    std::smatch m;
    std::string out_path = chart.substr(chart.find("<path class=\"o\""));
    ASSERT_TRUE(std::regex_search(out_path, m, std::regex("d=\"([^\"]+)\"")));
    EXPECT_NE(out_path.find(">511</text>"), std::string::npos) << "the last value at the right: " << out_path;
    for (auto [from, to, status] : {std::tuple{1, -1, simpc::Finding::kHolds}, std::tuple{0, 1, simpc::Finding::kCleared}}) {
        f.from = from, f.to = to, f.status = status;
        std::string page = s->page();
        chart = element(page, "<figure id=\"c0-3\"", "figure");
        std::smatch r;
        ASSERT_TRUE(std::regex_search(chart, r, std::regex("<rect class=\"rfault\" x=\"(\\d+)\" y=\"\\d+\" width=\"(\\d+)\"")))
            << chart;
        // The path's points are the captures' seconds: "h" joins level ones,
        // so the x of each capture is read from the input's level line.
        std::string in_path = chart.substr(chart.find("<path class=\"i\""));
        std::regex_search(in_path, m, std::regex("d=\"([^\"]+)\""));
        std::vector<int> xs = path_xs(m[1]);
        ASSERT_EQ(xs.size(), 2u) << m[1];  // an empty input queue: its start and its end
        // The second capture at its seconds of the last's (36 of 73 ticks: /I:2 to the tick).
        const double share = s->d.seconds[1] / s->d.seconds[2];
        int x_first = xs[0], x_last = xs[1], x_of_2 = x_first + int(std::lround((x_last - x_first) * share));
        int x = std::stoi(r[1]), w = std::stoi(r[2]);
        EXPECT_EQ(x, from == 1 ? x_of_2 : x_first) << chart;
        EXPECT_EQ(x + w, to < 0 ? x_last : x_of_2) << chart;
        EXPECT_EQ(element(page, "<figure id=\"c0-2\"", "figure").find("<rect class=\"r"), std::string::npos);
    }
}

// The sites the verdict tells apart, made from a healthy capture by what its
// diagnosis holds: nothing wrong; a note; a rule not applied; a warning.
TEST(ReportPage, VerdictSaysWhatTheDiagnosisHolds)
{
    auto s = site_of({{"os", json::object()}, {"dovik", {{"nports", 4}}}}, "/N:3 /I:2 /L", "clean.dat");
    ASSERT_TRUE(s->d.findings.empty());
    ASSERT_TRUE(s->d.not_applied.empty());
    auto finding = [](simpc::Finding::Severity sev) {
        simpc::Finding f;
        f.severity = sev, f.rule = "input-not-read", f.driver = 0, f.port = 2, f.what = "300 of 1024 bytes wait";
        return f;
    };
    struct Case {
        const char* name;
        std::function<void(simpc::Diagnosis&)> make;
        const char* verdict;  // its class
        const char* says;
        const char* row;  // port 2's row as it opens
    } cases[] = {
        {"clean", [](simpc::Diagnosis&) {}, "clean", "Nothing wrong found, and every rule applied.", "<tr id=\"p0-2\"><td>2</td>"},
        {"note", [&](simpc::Diagnosis& d) { d.findings.push_back(finding(simpc::Finding::kNote)); }, "unsure",
         "<span class=\"none\">0 warnings</span>, <span class=\"note\">1 note</span>: nothing wrong seen",
         "<tr id=\"p0-2\" class=\"note\"><td><a href=\"#f1\">2</a></td>"},
        {"not_applied",
         [](simpc::Diagnosis& d) {
             d.not_applied.push_back({"carrier-down", 0, -1, "needs /L", "MPSNAP /N:3 /I:2 /L"});
             d.not_applied.push_back({"line-down", 0, -1, "needs /L", "MPSNAP /N:3 /I:2 /L"});
         },
         "unsure", "<li><code>carrier-down</code>, <code>line-down</code>: needs /L; <code>MPSNAP /N:3 /I:2 /L</code> lets them apply",
         "<tr id=\"p0-2\"><td>2</td>"},
        {"warning", [&](simpc::Diagnosis& d) { d.findings.push_back(finding(simpc::Finding::kWarning)); }, "wrong",
         "<span class=\"warning\">1 warning</span>", "<tr id=\"p0-2\" class=\"warning\">"},
    };
    for (const Case& c : cases) {
        simpc::Diagnosis d = s->d;
        c.make(d);
        for (size_t i = 0; i < d.findings.size(); ++i) d.groups.push_back({{i}});
        std::string page = simpc::report_html(d, s->screens);
        std::string v = element(page, "<section id=\"verdict\"", "section");
        EXPECT_EQ(v.find(std::string("<section id=\"verdict\" class=\"verdict ") + c.verdict + "\">"), 0u) << c.name << ": " << v;
        EXPECT_NE(v.find(c.says), std::string::npos) << c.name << ": " << v;
        EXPECT_NE(page.find(c.row), std::string::npos) << c.name;
        EXPECT_EQ(page.find("<section id=\"not-applied\">") != std::string::npos, !d.not_applied.empty()) << c.name;
    }
}

// Findings alike but for the port are one line and one article, listing
// the ports, each port's row marked and its part of the evidence its own.
TEST(ReportPage, GroupOfFindingsListsItsPorts)
{
    json sc = {{"os", json::object()}, {"dovik", {{"nports", 8}, {"line_bits", {0, 0, 0, 0, 16, 16, 0, 16}}}}};
    auto s = site_of(sc, "/N:2 /I:2 /L", "lines.dat");
    std::vector<size_t> down;
    for (size_t i = 0; i < s->d.findings.size(); ++i)
        if (s->d.findings[i].rule == "line-down") down.push_back(i);
    ASSERT_EQ(down.size(), 3u);
    s->d.groups.clear();
    s->d.groups.push_back({down});
    for (size_t i = 0; i < s->d.findings.size(); ++i)
        if (std::find(down.begin(), down.end(), i) == down.end()) s->d.groups.push_back({{i}});
    std::string page = s->page();
    std::string v = element(page, "<section id=\"verdict\"", "section");
    EXPECT_NE(v.find("<a href=\"#f1\"><b>WARNING</b> Dovik driver at 0400:0000, ports 5, 6, 8: "), std::string::npos) << v;
    std::string article = element(page, "<article id=\"f1\"", "article");
    for (int p : {5, 6, 8}) {
        std::string n = std::to_string(p);
        EXPECT_NE(article.find("<p class=\"see\">Port " + n + ": <a href=\"#p0-" + n + "\">row</a>"), std::string::npos) << article;
        EXPECT_NE(page.find("<tr id=\"p0-" + n + "\" class=\"warning\"><td><a href=\"#f1\">"), std::string::npos) << n;
    }
    EXPECT_EQ(page.find("<article id=\"f" + std::to_string(s->d.groups.size() + 1) + "\""), std::string::npos);
}

// Text from the site is the page's text, never its markup.
// The device chain on the page is --capture-info's: each header numbered
// from 0 (as a driver's chain_index counts), its name shown the same way.
TEST(ReportPage, DeviceChainAsCaptureInfoShowsIt)
{
    auto s = site_of({{"os", json::object()}, {"dovik", {{"nports", 2}}}}, "/N:1", "chain.dat");
    std::set<std::string> info, page;
    static const std::regex kInfo(R"(^ +([0-9]+)  ([0-9A-F]{4}:[0-9A-F]{4})  (.{8})  attribute ([0-9A-F]{4})h$)");
    std::istringstream lines(simpc::capture_info(*s->capture));
    for (std::string l; std::getline(lines, l);)
        if (std::smatch m; std::regex_match(l, m, kInfo)) info.insert(m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str());
    std::string chain = element(s->page(), "<section id=\"chain\">", "section");
    static const std::regex kRow(R"(<tr><td>([0-9]+)</td><td>([0-9A-F]{4}:[0-9A-F]{4})</td><td>([^<]{8})</td><td>([0-9A-F]{4})h</td></tr>)");
    for (auto it = std::sregex_iterator(chain.begin(), chain.end(), kRow); it != std::sregex_iterator(); ++it)
        page.insert((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
    ASSERT_GE(info.size(), 3u) << simpc::capture_info(*s->capture);
    // A block device's header: its first name byte the unit count (03h).
    EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string& r) { return r.find(" .") != std::string::npos; }))
        << simpc::capture_info(*s->capture);
    EXPECT_EQ(page, info) << chain;
    EXPECT_NE(chain.find("<tr><td>0</td>"), std::string::npos) << chain;
}

TEST(ReportPage, CaptureTextIsEscaped)
{
    json sc = {{"os", json::object()}, {"dovik", {{"nports", 2}, {"message", "<b>Corvane & \"co\"</b>"}}}};
    auto s = site_of(sc, "/N:1", "message.dat");
    std::string page = s->page();
    EXPECT_NE(page.find("&lt;b&gt;Corvane &amp; &quot;co&quot;&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<b>Corvane"), std::string::npos);
}

}  // namespace
