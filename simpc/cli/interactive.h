// Interactive use of the simulated PC: the program runs in the user's
// terminal, its screen drawn there and the user's keys typed into it, with
// virtual time paced to wall time.
#pragma once
#include <string>

#include "simpc/simulation.h"

namespace simpc {

// Runs the program as Simulation::run does, with the terminal (standard
// input and output, both a terminal) as the PC's screen and keyboard.
// Ctrl-] leaves the simulated PC (the run is stopped); the terminal is put
// back as it was in every case.
void run_interactive(Simulation& sim, const std::string& exe_path, const std::string& tail);

}  // namespace simpc
