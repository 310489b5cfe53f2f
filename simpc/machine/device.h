// A simulated device or system service beyond BIOS and DOS: the multiuser
// OS, a resident driver, a board.  It attaches itself (memory ranges,
// interrupt handlers) when it is built, before the memory map is laid out
// and the program is loaded.
#pragma once

namespace simpc {

class Simulation;
class Dos;

class Device {
public:
    virtual ~Device() = default;
    // Called once DOS exists, before the program is loaded.
    virtual void dos_ready(Dos&) {}
    // Called once the program is loaded, before it runs.
    virtual void start(Simulation&) {}
};

}  // namespace simpc
