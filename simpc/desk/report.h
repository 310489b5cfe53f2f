// simpc --diagnose CAPTURE --html REPORT: one self-contained page (no
// script, nothing fetched) with the site, the device chain, each driver's
// overview, the findings and their evidence, a table of every port, charts
// of the queues across the captures, and the monitors' screens replayed
// from the capture, as text in their colours.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "simpc/desk/diagnose.h"

namespace simpc {

// A screen as a monitor showed it: 80 x 25 cells, character | attribute << 8;
// no cells when the program could not be replayed (the title says why).
// What it shows: a driver's overview (no ports), or its ports first_port to
// last_port (as the monitor numbers them).
struct ReplayedScreen {
    std::string title;
    std::vector<uint16_t> cells;
    int driver = -1;  // index in Diagnosis::drivers
    int first_port = -1, last_port = -1;
};

// Runs dovikx and VELDRAX on the machine of the capture file (from its last
// capture, where the findings stand) and keeps the screens that matter:
// dovikx's overview and the port page of each port with a finding, VELDRAX's
// overview and each page of its table.
std::vector<ReplayedScreen> replay_screens(const std::string& capture_path, const Diagnosis& d);

std::string report_html(const Diagnosis& d, const std::vector<ReplayedScreen>& screens);

}  // namespace simpc
