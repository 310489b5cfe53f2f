// simpc: runs a program of the suite in the simulated PC.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "simpc/machine/cp437.h"
#include "simpc/devices/murlo.h"
#include "simpc/cli/interactive.h"
#include "simpc/cli/output.h"
#include "simpc/cli/png.h"
#include "simpc/cli/screens.h"
#include "simpc/simulation.h"

namespace {

const char kHelp[] =
    "usage: simpc [options] PROGRAM\n"
    "\n"
    "Runs PROGRAM (kvorta, fwload, dovikx, VELDRAX, or a path to an .exe) in the\n"
    "simulated PC, in the machine that a scenario file describes.\n"
    "\n"
    "options:\n"
    "  -s, --scenario FILE  scenario (JSON); default: the program's own in scenarios/\n"
    "      --tail TEXT      command tail passed to the program\n"
    "      --stdout PATH    redirect standard output into a file on a simulated\n"
    "                       drive, as 'kvorta > C:\\KVORTA.BAT' does\n"
    "      --file PATH      after the run, print that file of a simulated drive\n"
    "      --screen         after the run, print the 80x25 screen (CP437 as UTF-8)\n"
    "      --colours        with --screen, also print each cell's attribute in hex\n"
    "      --trace          after the run, print the trace of every call with its\n"
    "                       virtual time to standard error\n"
    "      --trace-file F   write the trace to F instead\n"
    "      --budget N       stop the program after N instructions\n"
    "      --until MS       stop the program at MS milliseconds of virtual time\n"
    "                       (with --screen: the screen as it is at that moment)\n"
    "      --write-image F  write a firmware image for the simulated Murlo boards\n"
    "                       to the host file F (the C:\\MURLO.BIN that fwload\n"
    "                       loads) and end; no PROGRAM is needed\n"
    "  -i, --interactive    run the program in this terminal: its 80x25 screen is\n"
    "                       drawn here in colour, the keys typed here reach it\n"
    "                       (cursor and paging keys, F1-F12, keypad digits and Esc\n"
    "                       as the BIOS gives them) and virtual time keeps pace\n"
    "                       with the clock; Ctrl-] leaves the simulated PC (it\n"
    "                       never reaches the program); the scenario's keys are\n"
    "                       not typed.  Without -i the run is scripted: the keys\n"
    "                       come from the scenario\n"
    "  -q, --quiet          no summary line on standard error\n"
    "  -h, --help           this text\n"
    "\n"
    "output options:\n"
    "%s"
    "\n"
    "The program's standard output, when not redirected, and its standard error\n"
    "appear on the simulated screen, as DOS's console shows them; both are also\n"
    "copied to simpc's standard output and error.  simpc ends with the program's\n"
    "exit code, or 125 when the simulated PC stopped the program (the reason is\n"
    "printed).\n";

}  // namespace

int main(int argc, char** argv)
{
    std::string program, scenario_path, tail, stdout_path, trace_file;
    std::vector<std::string> files;
    bool screen = false, colours = false, trace = false, quiet = false, interactive = false;
    long long budget = -1;
    double until_ms = -1;
    simpc::OutputOptions output;  // --screens, --png, --font, --raw: simpc/cli/output.h
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "simpc: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::printf(kHelp, simpc::kOutputHelp);
            return 0;
        } else if (simpc::take_output_option(a, value, output)) {
        } else if (a == "-s" || a == "--scenario") scenario_path = value();
        else if (a == "--tail") tail = value();
        else if (a == "--stdout") stdout_path = value();
        else if (a == "--file") files.push_back(value());
        else if (a == "--screen") screen = true;
        else if (a == "--colours" || a == "--colors") colours = true;
        else if (a == "--trace") trace = true;
        else if (a == "--trace-file") trace_file = value();
        else if (a == "--budget") budget = std::stoll(value());
        else if (a == "--until") until_ms = std::stod(value());
        else if (a == "-q" || a == "--quiet") quiet = true;
        else if (a == "--write-image") {
            std::string path = value();
            auto img = simpc::murlo_default_image();
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
            if (!out) {
                std::fprintf(stderr, "simpc: cannot write %s\n", path.c_str());
                return 2;
            }
            return 0;
        }
        else if (a == "-i" || a == "--interactive") interactive = true;
        else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "simpc: unknown option %s (see simpc --help)\n", a.c_str());
            return 2;
        } else if (program.empty()) program = a;
        else {
            std::fprintf(stderr, "simpc: one program at a time (see simpc --help)\n");
            return 2;
        }
    }
    if (program.empty()) {
        std::fprintf(stderr, kHelp, simpc::kOutputHelp);
        return 2;
    }
    try {
        std::string exe = simpc::find_program(program);
        if (scenario_path.empty()) scenario_path = simpc::default_scenario_path(exe);
        nlohmann::json sc = simpc::load_scenario(scenario_path);
        if (!stdout_path.empty()) sc["stdout"] = stdout_path;
        if (budget >= 0) sc["budget"] = budget;
        if (until_ms >= 0) sc["stop_at_ms"] = until_ms;
        // An interactive run lasts as long as the user wants, and keeps no
        // trace unless asked to.
        if (interactive && budget < 0 && !sc.contains("budget")) sc["budget"] = UINT64_MAX;
        // The keys are the user's: those the scenario scripts are not typed.
        if (interactive) sc.erase("keys");
        simpc::Simulation sim(sc);
        if (interactive && !trace && trace_file.empty()) sim.machine().set_tracing(false);
        std::optional<simpc::CellFont> font;
        if (!output.png.empty()) font = simpc::load_cell_font(output.font);  // before a long run, not after
        std::optional<simpc::ScreenLog> screens;
        if (output.screens) screens.emplace(sim);
        if (interactive) simpc::run_interactive(sim, exe, tail);
        else sim.run(exe, tail);
        if (screens) screens->take("end of the run");

        // --- what the run leaves: simpc/cli/output.h ---
        simpc::HostOutput host;
        if (!sc.contains("stdout")) host.write(stdout, simpc::host_text(sim.dos().stdout_bytes(), stdout, output.raw));
        host.write(stderr, simpc::host_text(sim.dos().stderr_bytes(), stderr, output.raw));
        for (const auto& f : files) {
            const auto* data = sim.dos().file(f);
            if (!data) {
                host.fresh_line(stderr);
                host.write(stderr, "simpc: no file " + f + " on the simulated drives\n");
                continue;
            }
            host.write(stdout, simpc::host_text(std::string(data->begin(), data->end()), stdout, output.raw));
        }
        if (screen) {
            host.fresh_line(stdout);
            host.write(stdout, sim.screen_text());
            if (colours)
                host.write(stdout, "attributes, two hex digits a cell (background, foreground):\n" +
                                       sim.screen_attributes());
        }
        if (screens) {
            host.fresh_line(stdout);
            host.write(stdout, screens->text());
        }
        if (font) simpc::write_screen_png(output.png, sim.bios(), *font);
        if (trace) {
            host.fresh_line(stderr);
            simpc::print_trace(stderr, sim.machine());
        }
        if (!trace_file.empty()) {
            std::FILE* tf = std::fopen(trace_file.c_str(), "w");
            if (!tf) throw std::runtime_error("cannot write " + trace_file);
            simpc::print_trace(tf, sim.machine());
            std::fclose(tf);
        }
        const auto& m = sim.machine();
        if (!quiet || !m.exited()) {
            host.fresh_line(stderr);
            std::fprintf(stderr, "simpc: %s after %llu instructions, %.6f s virtual time, %llu video-memory writes\n",
                         m.stop_reason().c_str(), (unsigned long long)m.instructions(), double(m.now_ns()) / 1e9,
                         (unsigned long long)m.video_writes());
        }
        return m.exited() ? m.exit_code() : 125;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simpc: %s\n", e.what());
        return 125;
    }
}
