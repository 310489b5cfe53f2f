// The devices and system services a scenario can ask for.
#include "simpc/devices/dovik.h"
#include "simpc/machine/os.h"
#include "simpc/simulation.h"

#include "simpc/devices/murlo.h"
#include "simpc/devices/replay.h"
#include "simpc/devices/veldrane.h"

namespace simpc {

void attach_devices(Simulation& sim)
{
    // The multiuser OS first: the drivers link themselves into its device
    // chain from their own start(), which runs after the OS's.  Without an
    // "os" object the machine runs plain DOS.
    const nlohmann::json& sc = sim.scenario();
    if (sc.contains("os")) sim.add_device(std::make_unique<MultiuserOs>(sim.machine(), schema::completed(sc["os"], schema::section("os"))));
    attach_dovik(sim);
    attach_murlo(sim);
    attach_veldrane(sim);
    attach_replay(sim);
}

}  // namespace simpc
