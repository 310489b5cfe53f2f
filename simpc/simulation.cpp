/*
 * Builds a simulated PC from a scenario and runs one DOS program on it. The constructor checks the
 * scenario, sets up the machine, lets the devices claim memory, then puts the BIOS and DOS on top;
 * run loads the program, starts the devices and hands control to the processor. Faults met while
 * building leave as ScenarioError, those of reading or loading the program as ProgramError. The
 * free functions turn a program's name into its file and its default scenario, and look at a
 * file's first bytes.
 */
#include "simpc/simulation.h"
#include "simpc/machine/file_reason.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "simpc/machine/cp437.h"
#include "simpc/machine/host_file.h"

#ifndef SIMPC_DOS_DIR
// Has to be a string literal: find_program joins it to the literals around it in its message.
#define SIMPC_DOS_DIR "."
#endif
#ifndef SIMPC_SCENARIO_DIR
#define SIMPC_SCENARIO_DIR "."
#endif

namespace simpc {

namespace fs = std::filesystem;

Simulation::Simulation(nlohmann::json scenario, const ScenarioSource& from) : scenario_(std::move(scenario))
{
    const std::string& source = from.name;
    if (scenario_.is_null()) scenario_ = nlohmann::json::object();
    check_scenario(scenario_, source);
    machine_ = std::make_unique<Machine>();
    try {
        Fields top(scenario_, schema::top());
        uint64_t mips = top.number("mips");  // 1 to 1000
        // Nanoseconds an instruction, rounded to the nearest: 3 mips gives 1001 / 3 = 333, 600
        // mips gives 1300 / 600 = 2. At the top, 1000 mips still gives 1, so the time never
        // becomes 0.
        machine_->set_ns_per_instruction(uint32_t((1000 + mips / 2) / mips));
        machine_->set_precise(top.flag("precise"));
        machine_->set_fpu(top.flag("fpu"));
        machine_->set_budget(top.number("budget"));
        machine_->set_runaway_limit(top.number("runaway"));
        machine_->set_translation_limit(top.number("translated"));
        attach_devices(*this);  // devices claim their ranges before RAM is laid out
        machine_->map_memory();
        // The BIOS and DOS take their parts with the schema's defaults filled
        // in; a "bios" or "dos" left out is all defaults.
        const nlohmann::json none = nlohmann::json::object();
        auto part = [&](const char* key) {
            return schema::completed(scenario_.contains(key) ? scenario_[key] : none, schema::section(key));
        };
        nlohmann::json sc = schema::completed(scenario_, schema::top());
        // The BIOS comes first: the next line moves sc away, and the console hook below needs the
        // BIOS to exist.
        bios_ = std::make_unique<Bios>(*machine_, sc, part("bios"));
        dos_ = std::make_unique<Dos>(*machine_, DosSetup{std::move(sc), part("dos"), schema::completed(none, schema::section("drive"))});
        Bios* bios = bios_.get();
        // The hook holds a plain pointer, good only as long as bios_ keeps this object.
        dos_->console = [bios](uint8_t c) { bios->console_out(c); };
        for (auto& d : devices_) d->dos_ready(*dos_);
    } catch (const ScenarioError&) {
        // Passed on unchanged, without the source name that the last handler puts in front.
        throw;
    } catch (const HostFileError& e) {
        throw ScenarioError(e.what());  // the message names the file and the drive's file
    } catch (const std::exception& e) {
        // A device's own check ("scenario: dovik.segment: ..."), a memory-map
        // conflict: all faults of the scenario, reported with its name.
        std::string what = e.what();
        // Drops the 10 characters of "scenario: ", so that the message does not carry two
        // prefixes.
        if (what.rfind("scenario: ", 0) == 0) what = what.substr(10);
        throw ScenarioError(source + ": " + what);
    }
}

// Members go in reverse order of declaration: the devices before DOS, DOS before the BIOS its
// console hook points to, and the machine after all of these.
Simulation::~Simulation() = default;

void Simulation::run(const std::string& exe_path, const std::string& tail)
{
    // DOS loads at most 640 KB; a file far beyond that is no program for it.
    HostFile file = read_host_file(exe_path, 16u << 20, "program");
    if (!file.error.empty()) throw ProgramError(file.error);
    const std::vector<uint8_t>& exe = file.bytes;
    std::string name = fs::path(exe_path).filename().string();
    try {
        // Only faults of loading become ProgramError here; what the devices or the running machine
        // throw further down passes through as it is.
        program_ = dos_->load(exe, name, tail);
    } catch (const std::exception& e) {
        throw ProgramError(exe_path + ": " + e.what());
    }
    for (auto& d : devices_) d->start(*this);
    if (scenario_.contains("stop_at_ms")) {
        uint64_t ms = scenario_number(scenario_["stop_at_ms"], "stop_at_ms");
        Machine* m = machine_.get();
        // Virtual time is in nanoseconds: 5 ms is 5'000'000. The callback copies m and ms because
        // it runs after this block has ended. It must be scheduled before run, which returns only
        // when the program is over.
        machine_->schedule(ms * 1'000'000, [m, ms] {
            m->stop("stopped at " + std::to_string(ms) + " ms of virtual time, as asked", Machine::Stop::until);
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
            // High half first: attribute 1Fh is written "1F".
            s += hex[a >> 4];
            s += hex[a & 15];
        }
        s += '\n';
    }
    return s;
}

namespace {

std::string lower(std::string s)
{
    // tolower is undefined for negative values, which a plain char above 7Fh can be; hence the
    // cast.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string find_program(const std::string& name)
{
    std::error_code ec;
    if (fs::is_regular_file(name, ec)) return name;
    if (name.find('/') != std::string::npos) {
        throw ProgramNotFound("no program " + name + (fs::exists(name, ec) ? " (not a file)" : " (no such file)"));
    }
    std::string want = lower(name);
    // "kvorta" and "KVORTA.EXE" both become "kvorta.exe". The length test comes first because
    // size() - 4 would wrap round for a shorter name.
    if (want.size() < 4 || want.substr(want.size() - 4) != ".exe") want += ".exe";
    for (const char* dir : {SIMPC_DOS_DIR}) {
        if (!fs::is_directory(dir, ec)) continue;
        for (auto& e : fs::directory_iterator(dir, ec))
            if (lower(e.path().filename().string()) == want && e.is_regular_file(ec)) return e.path().string();
    }
    // Compared in lower case and without the extension, so that neither counts as a difference;
    // the loop below brings back the suite's own spelling.
    std::string near = nearest_name(lower(fs::path(name).stem().string()), [] {
        std::vector<std::string> names;
        for (const auto& p : suite_programs()) names.push_back(lower(p));
        return names;
    }());
    for (const auto& p : suite_programs())
        if (lower(p) == near) near = p;
    throw ProgramNotFound("no program " + name + ": neither a file nor a program of the suite (" + suite_program_list() +
                          ", in " SIMPC_DOS_DIR ")" + (near.empty() ? "" : "; did you mean " + near + "?"));
}

const std::vector<std::string>& suite_programs()
{
    // MPT_PROGRAMS of CMakeLists.txt, separated by blanks.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        std::istringstream in(MPT_PROGRAM_NAMES);
        for (std::string w; in >> w;) v.push_back(w);
        return v;
    }();
    return names;
}

std::string suite_program_list()
{
    std::string s;
    for (const auto& p : suite_programs()) s += (s.empty() ? "" : ", ") + p;
    return s;
}

std::string default_scenario_path(const std::string& program)
{
    std::string p = lower(fs::path(program).stem().string());
    // The scenario carries the program's name in any case (VELDRAX.json).
    std::error_code ec;
    // A directory that cannot be opened sets ec and gives an empty loop, so it counts as having no
    // scenario.
    for (auto& e : fs::directory_iterator(SIMPC_SCENARIO_DIR, ec))
        if (e.is_regular_file(ec) && lower(e.path().filename().string()) == p + ".json") return e.path().string();
    return std::string();
}

bool is_mz_file(const std::string& path)
{
    // Cleared so that an error left by an earlier call is not taken for the reason this open
    // failed.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ProgramError("cannot read " + path + file_reason());
    char head[2] = {0, 0};
    in.read(head, 2);
    // A file of fewer than two bytes is no MZ file, but no error either.
    return in.gcount() == 2 && head[0] == 'M' && head[1] == 'Z';
}

}  // namespace simpc
