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

namespace simpc {

class Simulation {
public:
    explicit Simulation(nlohmann::json scenario);
    ~Simulation();

    // Loads and runs a DOS program; returns when it ends or is stopped.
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

// Where the suite's executables and default scenarios are.
std::string find_program(const std::string& name);
std::string default_scenario_path(const std::string& program);
nlohmann::json load_scenario(const std::string& path);

}  // namespace simpc
