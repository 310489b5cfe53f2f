/*
 * Collects timed copies of the screen text, one whenever the simulation reports a key and one at
 * each direct call of take, and joins them in that order into one text.
 */
#include "simpc/cli/screens.h"

#include <cstdio>

namespace simpc {

ScreenLog::ScreenLog(Simulation& sim) : sim_(sim)
{
    // The callback holds this, so the log must stay in place for as long as the simulation may
    // report keys.
    sim_.bios().on_key_seen = [this](const Key& k) { take("the key " + key_name(k.ascii, k.scan) + " comes"); };
}

void ScreenLog::take(const std::string& when) { shots_.push_back({sim_.machine().now_ns(), when, sim_.screen_text()}); }

std::string ScreenLog::text() const
{
    std::string s;
    for (size_t i = 0; i < shots_.size(); ++i) {
        char head[160];
        // A long occasion is cut to fit head; it cannot overrun it.
        std::snprintf(head, sizeof head, "--- screen %zu of %zu, at %.3f s: %s ", i + 1, shots_.size(),
                      double(shots_[i].time_ns) / 1e9, shots_[i].when.c_str());
        std::string h = head;
        // A screen with nothing on it is named, not printed as 25 empty lines.
        bool blank = shots_[i].text.find_first_not_of(" \n") == std::string::npos;
        if (blank) h += "(a blank screen) ";
        while (h.size() < 80) h += '-';
        s += h + "\n";
        if (!blank) s += shots_[i].text;
    }
    return s;
}

}  // namespace simpc
