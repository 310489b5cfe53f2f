// The devices and system services a scenario can ask for.
#include "simpc/simulation.h"

namespace simpc {

void attach_devices(Simulation&)
{
}

}  // namespace simpc
