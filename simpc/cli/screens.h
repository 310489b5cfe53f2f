// --screens: every screen a program showed, taken each time a key reaches
// it (when it first sees the key, before it acts on it) and once at the end
// of the run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "simpc/simulation.h"

namespace simpc {

class ScreenLog {
public:
    struct Shot {
        uint64_t time_ns;
        std::string when;  // "the key Esc comes", "end of the run"
        std::string text;  // 25 lines of UTF-8
    };

    // Takes a screen at each key the program sees from now on.
    explicit ScreenLog(Simulation& sim);
    void take(const std::string& when);
    const std::vector<Shot>& shots() const { return shots_; }
    // Every screen, each under a heading line with its time and occasion.
    std::string text() const;

private:
    Simulation& sim_;
    std::vector<Shot> shots_;
};

}  // namespace simpc
