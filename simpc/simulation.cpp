#include "simpc/simulation.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "simpc/machine/cp437.h"

#ifndef SIMPC_DOS_DIR
#define SIMPC_DOS_DIR "."
#endif
#ifndef SIMPC_SCENARIO_DIR
#define SIMPC_SCENARIO_DIR "."
#endif

namespace simpc {

namespace fs = std::filesystem;

Simulation::Simulation(nlohmann::json scenario) : scenario_(std::move(scenario))
{
    machine_ = std::make_unique<Machine>();
    if (scenario_.contains("mips")) {
        double mips = scenario_["mips"].get<double>();
        if (mips <= 0) throw std::runtime_error("scenario: mips must be positive");
        machine_->set_ns_per_instruction(uint32_t(1000.0 / mips + 0.5));
    }
    if (scenario_.value("precise", false)) machine_->set_precise(true);
    if (scenario_.contains("budget")) machine_->set_budget(scenario_["budget"].get<uint64_t>());
    attach_devices(*this);  // devices claim their ranges before RAM is laid out
    machine_->map_memory();
    bios_ = std::make_unique<Bios>(*machine_, scenario_);
    dos_ = std::make_unique<Dos>(*machine_, scenario_);
    Bios* bios = bios_.get();
    dos_->console = [bios](uint8_t c) { bios->console_out(c); };
}

Simulation::~Simulation() = default;

void Simulation::run(const std::string& exe_path, const std::string& tail)
{
    std::ifstream in(exe_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + exe_path);
    std::vector<uint8_t> exe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = fs::path(exe_path).filename().string();
    program_ = dos_->load(exe, name, tail);
    for (auto& d : devices_) d->start(*this);
    if (scenario_.contains("stop_at_ms")) {
        double ms = scenario_["stop_at_ms"].get<double>();
        Machine* m = machine_.get();
        machine_->schedule(uint64_t(ms * 1e6), [m, ms] {
            char why[64];
            std::snprintf(why, sizeof why, "stopped at %.0f ms of virtual time, as asked", ms);
            m->stop(why);
        });
    }
    machine_->run(program_.cs, program_.ip);
}

std::string Simulation::screen_text() const
{
    std::string s;
    for (int r = 0; r < kRows; ++r) {
        s += cp437_to_utf8(bios_->row_text(r));
        s += '\n';
    }
    return s;
}

std::string Simulation::screen_attributes() const
{
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            uint8_t a = bios_->attr_at(c, r);
            s += hex[a >> 4];
            s += hex[a & 15];
        }
        s += '\n';
    }
    return s;
}

std::string find_program(const std::string& name)
{
    if (fs::exists(name) && fs::is_regular_file(name)) return name;
    std::string want = name;
    for (char& c : want) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (want.size() < 4 || want.substr(want.size() - 4) != ".exe") want += ".exe";
    for (const char* dir : {SIMPC_DOS_DIR}) {
        if (!fs::exists(dir)) continue;
        for (auto& e : fs::directory_iterator(dir)) {
            std::string f = e.path().filename().string();
            for (char& c : f) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (f == want) return e.path().string();
        }
    }
    throw std::runtime_error("no program " + name + " (looked in " SIMPC_DOS_DIR ")");
}

std::string default_scenario_path(const std::string& program)
{
    std::string p = fs::path(program).stem().string();
    for (char& c : p) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The scenario carries the program's name in any case (VELDRAX.json).
    if (fs::exists(SIMPC_SCENARIO_DIR))
        for (auto& e : fs::directory_iterator(SIMPC_SCENARIO_DIR)) {
            std::string f = e.path().filename().string();
            for (char& c : f) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (f == p + ".json") return e.path().string();
        }
    return std::string(SIMPC_SCENARIO_DIR) + "/" + p + ".json";
}

nlohmann::json load_scenario(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read scenario " + path);
    try {
        nlohmann::json sc = nlohmann::json::parse(in, nullptr, true, true);
        Dos::resolve_host_files(sc, fs::path(path).parent_path().string());
        return sc;
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("scenario " + path + ": " + e.what());
    }
}

}  // namespace simpc
