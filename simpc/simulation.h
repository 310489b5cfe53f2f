// One simulated PC built from a scenario: processor and memory, BIOS, DOS,
// and the devices the scenario names.  Runs one program of the suite.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simpc/machine/bios.h"
#include "simpc/machine/device.h"
#include "simpc/machine/dos.h"
#include "simpc/machine/machine.h"
#include "simpc/scenario.h"

namespace simpc {

// The program named cannot be found (no such file, no such program of the suite).
class ProgramNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program file cannot be run: unreadable, not an MZ executable, or one
// that DOS would not load.
class ProgramError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a scenario came from, as its errors name it (a file name).
struct ScenarioSource {
    explicit ScenarioSource(std::string n) : name(std::move(n)) {}
    std::string name;
};

class Simulation {
public:
    // The scenario is checked against the schema first (a null one counts
    // as empty); every fault in it, its memory map included, throws
    // ScenarioError naming the source (the file) and the field.
    Simulation(nlohmann::json scenario, const ScenarioSource& source);
    explicit Simulation(nlohmann::json scenario) : Simulation(std::move(scenario), ScenarioSource("scenario")) {}
    ~Simulation();

    // Loads and runs a DOS program; returns when it ends or is stopped.
    // Throws ProgramError when the file cannot be read or loaded.
    void run(const std::string& exe_path, const std::string& tail = "");

    Machine& machine() { return *machine_; }
    Bios& bios() { return *bios_; }
    Dos& dos() { return *dos_; }
    const nlohmann::json& scenario() const { return scenario_; }
    const LoadedProgram& program() const { return program_; }

    template <typename T>
    T* device()
    {
        for (auto& d : devices_)
            if (auto* p = dynamic_cast<T*>(d.get())) return p;
        return nullptr;
    }
    void add_device(std::unique_ptr<Device> d) { devices_.push_back(std::move(d)); }

    // The screen as 25 lines of UTF-8 (trailing blanks kept), and the
    // attributes as 25 lines of two hex digits a cell.
    std::string screen_text() const;
    std::string screen_attributes() const;

private:
    nlohmann::json scenario_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<Bios> bios_;
    std::unique_ptr<Dos> dos_;
    std::vector<std::unique_ptr<Device>> devices_;
    LoadedProgram program_;
};

// The built-in devices that the scenario asks for (serial boards, the
// multiuser OS, resident drivers) are attached here.
void attach_devices(Simulation& sim);

// The programs of the suite by their names (kvorta, ..., VELDRAX, mpsnap).
const std::vector<std::string>& suite_programs();
// "kvorta, fwload, ...": the names for a message.
std::string suite_program_list();

// Where the suite's executables and default scenarios are.  A name that is
// a file is that file; otherwise a program of the suite (kvorta, KVORTA.EXE)
// in the build's dos/ directory.  Throws ProgramNotFound.
std::string find_program(const std::string& name);
// The program's own scenario in scenarios/ ("" when it has none).
std::string default_scenario_path(const std::string& program);
// Whether the file begins as an MZ executable does; throws ProgramError
// when it cannot be read.
bool is_mz_file(const std::string& path);

}  // namespace simpc
