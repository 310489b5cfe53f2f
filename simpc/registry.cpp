// The devices and system services a scenario can ask for.
//
// One row a device: how it is attached to a simulation, and its keys of the
// scenario (its part of the schema, declared in the device's own file).  A
// new board is its two files in simpc/devices/ and a row here.
#include "simpc/devices/dovik.h"
#include "simpc/devices/murlo.h"
#include "simpc/devices/replay.h"
#include "simpc/devices/veldrane.h"
#include "simpc/machine/os.h"
#include "simpc/simulation.h"

namespace simpc {

namespace {

struct Board {
    void (*attach)(Simulation&);
    const schema::Part& (*keys)();
};

// In the order they are attached (the drivers link themselves into the
// OS's device chain in this order) and their keys are checked.
constexpr Board kBoards[] = {
    {attach_dovik, dovik_keys},
    {attach_murlo, murlo_keys},
    {attach_veldrane, veldrane_keys},
    {attach_replay, replay_keys},
};

}  // namespace

void attach_devices(Simulation& sim)
{
    // The multiuser OS first: the drivers link themselves into its device
    // chain from their own start(), which runs after the OS's.  Without an
    // "os" object the machine runs plain DOS.
    const nlohmann::json& sc = sim.scenario();
    if (sc.contains("os"))
        sim.add_device(std::make_unique<MultiuserOs>(sim.machine(), schema::completed(sc["os"], schema::section("os"))));
    for (const Board& b : kBoards) b.attach(sim);
}

std::span<const schema::Part* const> schema::device_parts()
{
    static const std::vector<const Part*> parts = [] {
        std::vector<const Part*> v;
        for (const Board& b : kBoards) v.push_back(&b.keys());
        return v;
    }();
    return parts;
}

}  // namespace simpc
