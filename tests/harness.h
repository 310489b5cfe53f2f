// Test setup: runs a program of the suite in a simulated PC built from an
// inline scenario and keeps the machine for inspection.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simpc/simulation.h"

namespace test {

// Path of a built DOS program ("kvorta" -> .../dos/kvorta.exe).
std::string exe(const std::string& name);
// The host programs of this build tree that tests start in processes of
// their own: its simpc and its stack check (the sanitizer tree's are
// sanitized).  Only the harness is compiled in each tree; the cases are the
// same objects in both.
const char* simpc_exe();
const char* stackcheck_exe();

// The devices' write audits (Machine::set_write_audits) in every simulated
// PC that the runners of the tests build while one of these lives: a test
// that reads an audit asks for it, the others keep the engine's fast stores.
class WriteAudits {
public:
    WriteAudits();
    ~WriteAudits();
    WriteAudits(const WriteAudits&) = delete;
    WriteAudits& operator=(const WriteAudits&) = delete;
};
bool write_audits_asked();

// Builds the simulated PC from the scenario and runs the program in it.
std::unique_ptr<simpc::Simulation> run(const std::string& program, const nlohmann::json& scenario,
                                       const std::string& tail = "");

// A drive description for scenarios: free space as clusters x sectors x bytes.
nlohmann::json drive(uint16_t free_clusters, uint16_t sectors_per_cluster = 1, uint16_t bytes_per_sector = 512);

// A tiny MZ program assembled by hand: the code, with one relocation at
// reloc_off when it is given.
std::vector<uint8_t> mz(const std::vector<uint8_t>& code, uint16_t reloc_off = 0xFFFF);
// A directory of this test process's own (ctest runs each case in a process
// of its own), ending in '/': created on first use, removed when the process
// ends, so that cases run side by side, or two suites on one machine, never
// share a file.
const std::string& temp_dir();
// Writes bytes to a file of that name in the test's temporary directory
// (temp_dir()); a file that cannot be written throws, naming it.
std::string write_temp(const std::vector<uint8_t>& bytes, const char* name);

// mpsnap's capture of its own machine (both drivers, traffic), taken once
// in this process: a file in the temporary directory ("" if mpsnap wrote
// none, a failure of the test).
const std::string& mpsnap_capture();
// Texts of a driver's 10-byte field with control bytes (dovikx's date,
// VELDRAX's revision): the bytes as the driver holds them, and as the
// monitors show them, each byte one cell, a byte below 20h a blank.
struct FieldText {
    const char* name;
    std::string bytes;
    std::string shown;
};
extern const std::vector<FieldText> kFieldTexts;

}  // namespace test
