// The devices and system services a scenario can ask for.
#include "simpc/simulation.h"

#include "simpc/murlo.h"

namespace simpc {

void attach_devices(Simulation& sim)
{
    attach_murlo(sim);
}

}  // namespace simpc
