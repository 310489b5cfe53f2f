/*
 * Renders a finished Diagnosis as a plain text report or as a JSON document. Both walk the drivers
 * and findings in their stored order and judge nothing themselves. Site facts come through the
 * pointer to the Capture, which must still exist when either is called. Driver dates, board
 * messages and device names are raw bytes, so they pass through capture_text before they join the
 * output.
 */
#include "simpc/diagnose_output.h"

#include <cstdio>

#include "simpc/capture.h"
#include "simpc/hex.h"
#include "simpc/machine/cp437.h"

namespace simpc {

namespace {

std::string secs(double s)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", s);
    return b;
}

const char* severity_word(Finding::Severity s)
{
    return s == Finding::kFault ? "FAULT" : s == Finding::kWarning ? "WARNING" : "NOTE";
}

}  // namespace

// Bytes 20h to 7Eh are copied as they are; all others, control bytes and 7Fh included, go through
// cp437_utf8. The JSON output depends on this, since the library by default throws when it dumps a
// string that is not valid UTF-8.
std::string capture_text(const std::string& bytes)
{
    std::string o;
    for (char c : bytes) {
        auto u = uint8_t(c);
        if (u >= 0x20 && u < 0x7F) o += c;
        else o += cp437_utf8(u);
    }
    return o;
}

std::string diagnosis_text(const Diagnosis& d)
{
    const Capture& c = *d.capture;
    std::string o = c.name + ": " + std::to_string(c.steps.size()) + " capture" + (c.steps.size() == 1 ? "" : "s");
    // Seconds count from the first capture, so the last entry is the whole span; a single capture
    // has none to show.
    if (c.steps.size() > 1) o += " over " + secs(d.seconds.back());
    if (!d.clock(0).empty()) o += " from " + d.clock(0);
    o += ", " + d.system() + "; ";
    if (d.findings.empty()) o += "nothing wrong found";
    else o += std::to_string(d.findings.size()) + " finding" + (d.findings.size() == 1 ? "" : "s");
    o += "\n";
    // Port count and date come from the last capture that found the driver; with none, the line
    // shows 0 ports and no date.
    for (const DriverView& v : d.drivers)
        o += "  " + v.name() + ": " + std::to_string(v.at.empty() ? 0 : v.at.back().nports) + " ports" +
             (v.at.empty() || v.at.back().date.empty() ? "" : ", " + std::string(v.kind == capture::kDovik ? "date " : "revision ") + capture_text(v.at.back().date)) + "\n";
    for (size_t i = 0; i < d.findings.size(); ++i) {
        const Finding& f = d.findings[i];
        o += "\n" + std::to_string(i + 1) + ". " + severity_word(f.severity) + " " + d.place(f) + ": " + f.what + " [" + f.rule + "]\n";
        for (const Evidence& e : f.evidence) o += "   evidence: " + e.text + "\n";
        o += "   check: " + f.check + "\n";
    }
    return o;
}

nlohmann::json diagnosis_json(const Diagnosis& d)
{
    using json = nlohmann::json;
    const Capture& c = *d.capture;
    json site = {{"system", d.system()}, {"multiuser", c.multiuser}, {"dos_version", std::to_string(c.dos_version & 0xFF) + "." + hex(c.dos_version >> 8, 2)},
                 {"captures", c.steps.size()}, {"interval_s", c.interval}, {"line_states", d.site.lines()},
                 {"seconds", d.seconds}};
    json clocks = json::array();
    for (size_t i = 0; i < c.steps.size(); ++i) clocks.push_back(d.clock(i));
    site["clock"] = clocks;
    json chain = json::array();
    for (const ChainHeader& h : c.chain) {
        // A DOS device header has 10 bytes of link, attributes and entry points before the name,
        // so h.bytes must hold at least 10.
        std::string nm(h.bytes.begin() + 10, h.bytes.end());
        chain.push_back({{"at", hex(h.seg) + ":" + hex(h.off)}, {"name", capture_text(nm)}});
    }
    site["chain"] = chain;
    json drivers = json::array();
    for (const DriverView& v : d.drivers) {
        json dv = {{"kind", v.kind == capture::kDovik ? "dovik" : "veldrane"}, {"at", hex(v.seg) + ":" + hex(v.off)},
                   {"name", v.name()}};
        if (!v.at.empty()) {
            dv["ports"] = v.at.back().nports;
            dv[v.kind == capture::kDovik ? "date" : "revision"] = capture_text(v.at.back().date);
            // Cut to 256 raw bytes before the conversion, so the cut cannot split a UTF-8
            // sequence; the result may be longer than 256 bytes.
            if (v.kind == capture::kDovik) dv["message"] = capture_text(v.at.back().message.substr(0, 256));
        }
        // Added even when no capture state exists, because a finding's driver number is an index
        // into this array.
        drivers.push_back(dv);
    }
    json findings = json::array();
    for (const Finding& f : d.findings) {
        json ev = json::array();
        for (const Evidence& e : f.evidence) ev.push_back(e.text);
        json j = {{"severity", f.severity == Finding::kFault ? "fault" : f.severity == Finding::kWarning ? "warning" : "note"},
                  {"rule", f.rule},
                  {"what", f.what},
                  {"evidence", ev},
                  {"check", f.check}};
        // Negative means the whole site here and the whole driver for the port; 0 is a real value
        // for both, so only negatives become null.
        j["driver"] = f.driver < 0 ? json(nullptr) : json(f.driver);
        j["port"] = f.port < 0 ? json(nullptr) : json(f.port);
        findings.push_back(j);
    }
    return {{"version", kDiagnosisJsonVersion}, {"capture", c.name}, {"site", site}, {"drivers", drivers}, {"findings", findings}};
}

}  // namespace simpc
