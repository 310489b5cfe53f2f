// simpc: runs a program of the suite in the simulated PC.
//
// The command line is defined once, in define_options() and the groups it
// calls (run_options, output_options, limit_options, mode_options): the
// parser checks it and --help is generated from it, group by group.  To add
// an option: a field in Options, one line in its group (add_flag,
// add_option, or number() for a checked whole number), and its use in
// run_program(); an option that is a mode of its own (as --write-image is)
// gets its line in mode_options(), a handler and a row of kModes.
// The exit codes are simpc/cli/exit_codes.h.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "simpc/capture/capture.h"
#include "simpc/cli/exit_codes.h"
#include "simpc/cli/inputs.h"
#include "simpc/cli/interactive.h"
#include "simpc/cli/output.h"
#include "simpc/cli/png.h"
#include "simpc/cli/screens.h"
#include "simpc/devices/murlo.h"
#include "simpc/desk/diagnose.h"
#include "simpc/desk/diagnose_output.h"
#include "simpc/machine/file_reason.h"
#include "simpc/machine/cp437.h"
#include "simpc/machine/host_file.h"
#include "simpc/desk/report.h"
#include "simpc/scenario.h"
#include "simpc/simulation.h"

#ifndef MPT_VERSION
#define MPT_VERSION "unknown"
#endif

namespace {

using enum simpc::Exit;  // simpc/cli/exit_codes.h

// The description of --help, with the names of the suite's programs.
std::string description()
{
    return "Runs PROGRAM in the simulated PC.  PROGRAM is a program of the suite by its\n"
           "name, in any case (" + simpc::suite_program_list() + "), or the path of an\n"
           ".exe.  The machine is the one a scenario file describes: the program's own in\n"
           "scenarios/ for a program of the suite named by its name, a plain DOS PC with\n"
           "drive C: for an .exe given by its path (unless -s names one).  The program's\n"
           "own arguments go in --tail.\n";
}

const char kFooter[] =
    "Numbers: decimal, or hex with 0x (0x1F).  Without -i the run is scripted: the\n"
    "keys come from the scenario.  The program's standard output, when not\n"
    "redirected, and its standard error appear on the simulated screen, as DOS's\n"
    "console shows them; both are also copied to simpc's standard output and\n"
    "error.  A summary line on standard error says why the run ended.\n"
    "\n"
    "Exit codes:\n"
    "  0-255  the program's own exit code (the programs of the suite use 0 to 4);\n"
    "         0 also when a scripted run ends with the program only polling the\n"
    "         keyboard and no keys left (the scenario's idle_stop_ms); or one of\n"
    "         simpc's own:\n";
const char kFooterEnd[] = "A program that itself ends with 121 to 127 is told apart by the summary line.";

constexpr uint64_t kMaxUntilMs = 1'000'000'000;

struct Options {
    std::string program, scenario, tail, stdout_path, trace_file, write_image, capture_info, save_dir, diagnose, html;
    bool json = false;
    std::vector<std::string> files;
    bool screen = false, colours = false, trace = false, quiet = false, interactive = false;
    std::optional<uint64_t> budget, until_ms, runaway;
    std::optional<std::string> scenario_keys;  // given: every section ("") or that one
    simpc::OutputOptions output;  // --screens, --png, --font, --raw
};

// A whole number on the command line: decimal digits, or hex after 0x.
std::optional<uint64_t> parse_whole(const std::string& s)
{
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    std::string digits = hex ? s.substr(2) : s;
    if (digits.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        unsigned base = hex ? 16 : 10;
        if (n > (UINT64_MAX - uint64_t(d)) / base) return std::nullopt;  // does not fit 64 bits
        n = n * base + uint64_t(d);
    }
    return n;
}

// An option with a whole number from lo to hi; a value that is not one is a
// usage error that names the option.
CLI::Option* number(CLI::App& app, const std::string& names, std::optional<uint64_t>& target, uint64_t lo,
                    uint64_t hi, const std::string& help)
{
    std::string name = names.substr(names.find("--"));
    return app
        .add_option_function<std::string>(
            names,
            [&target, lo, hi, name](const std::string& s) {
                std::string range = std::to_string(lo) + " to " + std::to_string(hi);
                auto n = parse_whole(s);
                if (!n || *n < lo || *n > hi)
                    throw CLI::ValidationError(name, "\"" + s + "\" is not a whole number from " + range);
                target = *n;
            },
            help)
        ->type_name("N");
}

// What to run and on what machine: the program, the scenario, the command
// tail, the redirection of standard output, the files printed after it.
void run_options(CLI::App& app, Options& o)
{
    app.add_option("PROGRAM", o.program, "a program of the suite (above), or the path of an\n.exe");
    app.add_option("-s,--scenario", o.scenario,
                   "the machine: a scenario (JSON, docs/scenarios.md) or a\ncapture file of MPSNAP (the site it describes)")
        ->type_name("FILE");
    app.add_option("--tail", o.tail, "command tail passed to the program (at most 126\ncharacters)")
        ->type_name("TEXT");
    app.add_option("--stdout", o.stdout_path,
                   "redirect standard output into a file on a simulated\ndrive, as 'kvorta > C:\\KVORTA.BAT' does")
        ->type_name("PATH");
    app.add_option("--file", o.files, "after the run, print that file of a simulated drive\n(may be repeated)")
        ->type_name("PATH")
        ->allow_extra_args(false)  // one PATH each time: what follows may be PROGRAM
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// What is printed or written after the run: the screen, the trace, the
// screens at the keys, the PNG picture, the program's output as bytes.
void output_options(CLI::App& app, Options& o)
{
    app.add_flag("--screen", o.screen, "after the run, print the 80x25 screen (CP437 as UTF-8)");
    app.add_flag("--colours,--colors", o.colours, "with --screen, also print each cell's attribute in\nhex");
    app.add_flag("--trace", o.trace,
                 "after the run, print the trace of every call with its\nvirtual time to standard error (its last\n200000 entries; without --trace or --trace-file\nno trace is kept)");
    app.add_option("--trace-file", o.trace_file, "write the trace to FILE instead")->type_name("FILE");
    app.add_flag("--screens", o.output.screens,
                 "after the run, print every screen the program showed:\n"
                 "the screen at each key as it reaches the program\n"
                 "(before it acts on it) and the last one, each under a\nheading");
    app.add_option("--png", o.output.png,
                   "after the run (or at --until), write the screen as a\n"
                   "PNG picture, 8x16 pixels a cell, in its colours")
        ->type_name("FILE");
    app.add_option("--font", o.output.font,
                   "PSF fonts of --png, separated by ':', each character\n"
                   "from the first that has it (default: the Debian\n"
                   "console-setup fonts FullGreek-VGA16, Uni2-VGA16)")
        ->type_name("FILES");
    app.add_flag("--raw", o.output.raw,
                 "copy the program's output to standard output as its\n"
                 "bytes; without it, code page 437 is shown as UTF-8\n"
                 "when standard output is a terminal");
}

// When the run is stopped: an instruction budget, a virtual time, a
// program that calls nothing.
void limit_options(CLI::App& app, Options& o)
{
    number(app, "--budget", o.budget, 1, UINT64_MAX,
           "stop the program after N instructions (default\n" + std::to_string(simpc::Machine::kDefaultBudget) + ")");
    number(app, "--until", o.until_ms, 0, kMaxUntilMs,
           "stop the program at MS milliseconds of virtual time\n(with --screen: the screen of that moment)")
        ->type_name("MS");
    number(app, "--runaway", o.runaway, 0, UINT64_MAX,
           "stop a program that makes no BIOS, DOS or OS call for\nN instructions (default " +
               std::to_string(simpc::Machine::kDefaultRunaway) + "; 0: never)");
}

// The modes (kModes, below): each does its own work and ends, no PROGRAM
// needed; --json and --html are --diagnose's.
void mode_options(CLI::App& app, Options& o)
{
    app.add_option("--write-image", o.write_image,
                   "write a firmware image for the simulated Murlo boards\n"
                   "to the host file FILE (the C:\\MURLO.BIN that fwload\n"
                   "loads) and end; no PROGRAM is needed")
        ->type_name("FILE");
    app.add_option("--capture-info", o.capture_info,
                   "print a summary of a capture file that mpsnap wrote\n"
                   "(version, what it holds of the traffic, captures and\n"
                   "their times, drivers, sections and their checksums),\n"
                   "check it as a replay does (exit 123 if refused), and\n"
                   "end; no PROGRAM is needed")
        ->type_name("FILE");
    CLI::Option* diagnose = app.add_option("--diagnose", o.diagnose,
                   "print what a capture file shows wrong on the site, port\n"
                   "by port, most serious first, with its evidence, and end\n"
                   "(exit code 0 nothing wrong, 1 a finding); no PROGRAM\n"
                   "is needed")
        ->type_name("FILE");
    // The text beside the name set, so that --help does not add "Needs:
    // --diagnose" to what the description says.
    app.add_flag("--json", o.json, "with --diagnose: the findings as a JSON document")->needs(diagnose)->option_text(" ");
    app.add_option("--html", o.html, "with --diagnose: also write the report page to FILE\n(docs/diagnose.md)")
        ->type_name("FILE")
        ->option_text("FILE")
        ->needs(diagnose);
    app.add_option("--scenario-keys", o.scenario_keys,
                   "print the keys a scenario may have, of every section or\n"
                   "of SECTION: each with its meaning, what it takes and its\n"
                   "default; and end (no PROGRAM is needed)")
        ->expected(0, 1)
        ->type_name("[SECTION]");
}

// The options in the order --help lists them: each group's, then the
// saved files, the manner of the run, the version and the help.
void define_options(CLI::App& app, Options& o)
{
    run_options(app, o);
    output_options(app, o);
    limit_options(app, o);
    mode_options(app, o);
    app.add_option("--save", o.save_dir,
                   "after the run, write every file the program created or\n"
                   "changed on a simulated drive under DIR (DIR/C/MPSNAP.DAT);\n"
                   "a file there already is replaced, with a line saying so")
        ->type_name("DIR");
    app.add_flag("-i,--interactive", o.interactive,
                 "run the program in this terminal: its screen drawn\n"
                 "here in colour, the keys typed here reach it, virtual\n"
                 "time keeps pace with the clock; Ctrl-] leaves the\n"
                 "simulated PC; the scenario's keys are not typed");
    app.add_flag("-q,--quiet", o.quiet, "no summary line on standard error when the program\nends by itself");
    app.set_version_flag("--version",
                         "simpc " MPT_VERSION " (multiport support tools " MPT_VERSION ")\nemulator: " +
                             simpc::emulator_version(),
                         "print simpc's version, the suite's and the emulator's, and end");
    app.set_help_flag("-h,--help", "this text");
}

int fail(int code, const std::string& msg)
{
    std::fprintf(stderr, "simpc: %s\n", msg.c_str());
    return code;
}

// What the parser found wrong, in our words where its own do not say it
// ("--budget: At Most 1 required but received 2": "--budget is given twice").
std::string parse_error_text(const CLI::ParseError& e)
{
    std::string what = e.what();
    const std::string more = ": At Most 1 required but received ";
    size_t at = what.find(more);
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && at != std::string::npos) {
        std::string times = what.substr(at + more.size());
        return what.substr(0, at) + " is given " + (times == "2" ? "twice" : times + " times") + ", and takes one value";
    }
    return what;
}

// The words of the command line the parser did not take: an option it does
// not know (with the one meant, when one is near), or words after PROGRAM,
// which are the program's own arguments and go in --tail.  The message, or
// "" when there are none.
std::string unexpected_words(const CLI::App& app, const Options& o, const std::vector<std::string>& extra)
{
    std::vector<std::string> names;  // the long ones: a letter is near every other
    for (const CLI::Option* opt : app.get_options())
        for (const auto& n : opt->get_lnames()) names.push_back("--" + n);
    std::vector<std::string> words;
    for (const auto& w : extra) {
        if (w == "--") continue;  // the end of the options
        if (w.size() > 1 && w[0] == '-') {
            std::string name = w.substr(0, w.find('='));
            std::string near = name.rfind("--", 0) == 0 ? simpc::nearest_name(name, names) : "";
            return "unknown option " + name + (near.empty() ? "" : " (did you mean " + near + "?)") +
                   "; see simpc --help";
        }
        words.push_back(w);
    }
    if (words.empty()) return "";
    std::string tail;
    for (const auto& w : words) tail += (tail.empty() ? "" : " ") + w;
    return "\"" + tail + "\" after " + o.program + " was not expected: the program's own arguments go in --tail, as in simpc " +
           o.program + " --tail \"" + tail + "\"";
}

// How a message names the machine a scenario describes.
std::string source_name(const std::string& source)
{
    return source.empty() || source == "the default machine" ? "the default machine" : "the scenario " + source;
}

// Nothing on the screen: every cell a blank or NUL on black.
bool screen_blank(simpc::Simulation& sim)
{
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            uint8_t ch = sim.bios().char_at(c, r);
            if ((ch != ' ' && ch != 0) || (sim.bios().attr_at(c, r) & 0x70)) return false;
        }
    return true;
}

// --write-image FILE: the firmware image of the simulated boards, and the end.
int write_image(const Options& o)
{
    auto img = simpc::murlo_default_image();
    if (std::string why = simpc::write_host_file(o.write_image, img.data(), img.size()); !why.empty())
        return fail(kExitUsage, "cannot write " + o.write_image + ": " + why);
    return 0;
}

// --capture-info FILE: the summary of a capture file, and the end.
int capture_info(const Options& o)
{
    simpc::Capture c = simpc::read_capture(o.capture_info, simpc::CaptureUse::info);
    std::fputs(simpc::capture_info(c).c_str(), stdout);
    if (!c.fault.empty()) return fail(kExitBadScenario, c.fault);
    return 0;
}

// --diagnose FILE: what the capture shows wrong (text or --json), the
// report page with --html, and the end by the verdict: 0 nothing wrong and
// every rule applied, kExitFinding a fault or a warning, kExitUnsure notes
// or rules not applied only.
int diagnose(const Options& o)
{
    simpc::Capture c = simpc::read_capture(o.diagnose, simpc::CaptureUse::diagnose);
    simpc::Diagnosis d = simpc::diagnose(c);
    if (!o.html.empty()) {
        std::string page = simpc::report_html(d, simpc::replay_screens(o.diagnose, d));
        if (std::string why = simpc::write_host_file(o.html, page.data(), page.size()); !why.empty())
            return fail(kExitUsage, "cannot write " + o.html + ": " + why);
    }
    // The document's strings are UTF-8 already (diagnose_output.h); the
    // file's name, from the command line, is taken as it is.
    std::string out = o.json ? simpc::diagnosis_json(d).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
                             : simpc::diagnosis_text(d);
    std::fputs(out.c_str(), stdout);
    switch (d.verdict()) {
    case simpc::Diagnosis::kClean: return 0;
    case simpc::Diagnosis::kWrong: return kExitFinding;
    case simpc::Diagnosis::kUnsure: return kExitUnsure;
    }
    return kExitFinding;
}

// --scenario-keys [SECTION]: the scenario's keys, and the end.
int scenario_keys(const Options& o)
{
    const simpc::schema::Section* s = nullptr;
    if (!o.scenario_keys->empty() && !(s = simpc::schema::find_section(*o.scenario_keys))) {
        size_t count = 0;
        const simpc::schema::Section* const* all = simpc::schema::sections(&count);
        std::vector<std::string> names;
        for (size_t i = 0; i < count; ++i) names.push_back(all[i]->name);
        std::string list, near = simpc::nearest_name(*o.scenario_keys, names);
        for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
        return fail(kExitUsage, "--scenario-keys: no section \"" + *o.scenario_keys + "\"" +
                                    (near.empty() ? "" : " (did you mean " + near + "?)") + "; the sections are " + list);
    }
    std::fputs(simpc::schema::keys_listing(s).c_str(), stdout);
    return 0;
}

// The files the command line names to be read (those a scenario names
// come once it is loaded).
simpc::Inputs command_inputs(const Options& o)
{
    simpc::Inputs in;
    in.add("the scenario", o.scenario);
    in.add("the program", o.program);
    in.add("the capture", o.diagnose);
    in.add("the capture", o.capture_info);
    for (size_t from = 0, to = 0; from <= o.output.font.size(); from = to + 1) {
        to = std::min(o.output.font.find(':', from), o.output.font.size());
        in.add("a font", o.output.font.substr(from, to - from));
    }
    return in;
}

// An output file that is one of the inputs, refused before anything is
// written: the failure's exit code, or 0.  (--stdout names a file of a
// simulated drive: on the host it is written only by --save.)
int output_fault(const Options& o, const simpc::Inputs& in)
{
    const std::pair<const char*, const std::string*> outputs[] = {
        {"--html", &o.html}, {"--png", &o.output.png}, {"--trace-file", &o.trace_file},
        {"--write-image", &o.write_image}, {"--save", &o.save_dir}};
    for (const auto& [option, path] : outputs)
        if (std::string why = in.clash(option, *path); !why.empty()) return fail(kExitUsage, why);
    return 0;
}

// What is wrong with a program run's options whatever the machine: the
// failure's exit code, or 0.
int option_fault(const Options& o)
{
    if (o.program.empty()) return fail(kExitUsage, "no PROGRAM to run (see simpc --help)");
    if (o.tail.size() > 126) return fail(kExitUsage, "--tail: at most 126 characters, DOS's limit");
    if (o.tail.find('\r') != std::string::npos) return fail(kExitUsage, "--tail: a command tail has no CR");
    if (!o.stdout_path.empty())
        if (std::string why = simpc::schema::file_path_fault(o.stdout_path); !why.empty())
            return fail(kExitUsage, "--stdout: \"" + o.stdout_path + "\" is not " + why);
    for (const auto& f : o.files)
        if (std::string why = simpc::schema::file_path_fault(f); !why.empty())
            return fail(kExitUsage, "--file: \"" + f + "\" is not " + why);
    return 0;
}

// The machine of a run: its scenario, and where it comes from as the
// messages name it.
struct MachineChoice {
    nlohmann::json sc;
    std::string source;
};

// The scenario named, else a suite program's own, else (an .exe given by
// its path) plain DOS with drive C:.
MachineChoice choose_machine(const Options& o, const std::string& exe)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    bool by_path = fs::is_regular_file(o.program, ec);
    MachineChoice m{nlohmann::json::object(), o.scenario};
    if (m.source.empty() && !by_path) m.source = simpc::default_scenario_path(exe);
    // (Only a regular file is looked at first: a pipe read for its first
    // bytes would lose them.)
    std::string why;
    const simpc::MachineFile kind = !m.source.empty() && fs::is_regular_file(m.source, ec)
                                        ? simpc::machine_file(m.source, &why)
                                        : simpc::MachineFile::scenario;
    if (kind == simpc::MachineFile::neither)
        throw simpc::ScenarioError(m.source + ": the header, byte offset 0: not an MPSNAP capture file, nor a "
                                   "scenario (which begins with \"{\": docs/scenarios.md); " + why);
    if (kind == simpc::MachineFile::capture)
        m.sc = {{"capture", fs::absolute(m.source).string()}};  // a capture file: the machine it describes
    else if (!m.source.empty())
        m.sc = simpc::load_scenario(m.source);
    if (m.source.empty()) m.source = "the default machine";
    return m;
}

// The paths of --stdout and --file name a drive the machine has: the
// failure's exit code, or 0.
int drive_fault(const Options& o, const MachineChoice& m)
{
    std::string drives = simpc::scenario_drives(m.sc);
    auto check = [&](const char* opt, const std::string& p) {
        char d = simpc::path_drive(m.sc, p);
        if (drives.find(d) != std::string::npos) return 0;
        std::string have;
        for (char c : drives) have += std::string(have.empty() ? "" : ", ") + c + ":";
        return fail(kExitUsage, std::string(opt) + ": \"" + p + "\" names drive " + d + ":, which " +
                                    source_name(m.source) + " does not have (it has " + have + ")");
    };
    if (!o.stdout_path.empty())
        if (int code = check("--stdout", o.stdout_path)) return code;
    for (const auto& f : o.files)
        if (int code = check("--file", f)) return code;
    return 0;
}

// The command line's settings of the run, into its scenario.
void apply_options(const Options& o, nlohmann::json& sc)
{
    if (!o.stdout_path.empty()) sc["stdout"] = o.stdout_path;
    if (o.budget) sc["budget"] = *o.budget;
    if (o.until_ms) sc["stop_at_ms"] = *o.until_ms;
    if (o.runaway) sc["runaway"] = *o.runaway;
    // An interactive run lasts as long as the user wants, and keeps no
    // trace unless asked to.  The keys are the user's: those the scenario
    // scripts are not typed.
    if (o.interactive && !sc.contains("budget")) sc["budget"] = UINT64_MAX;
    if (o.interactive) sc.erase("keys");
}

// What the run leaves on simpc's standard output and error: the program's
// output, the --file files, the screens and the picture (simpc/cli/output.h).
// Whether a --file file was missing.
bool print_results(const Options& o, simpc::Simulation& sim, bool redirected, simpc::HostOutput& host,
                   const std::optional<simpc::ScreenLog>& screens, const std::optional<simpc::CellFont>& font)
{
    bool raw = o.output.raw;
    if (!redirected) host.write(stdout, simpc::host_text(sim.dos().stdout_bytes(), stdout, raw));
    host.write(stderr, simpc::host_text(sim.dos().stderr_bytes(), stderr, raw));
    bool missing = false;
    for (const auto& f : o.files) {
        const auto* data = sim.dos().file(f);
        if (!data) {
            host.fresh_line(stderr);
            host.write(stderr, "simpc: no file " + f + " on the simulated drives\n");
            missing = true;
            continue;
        }
        host.write(stdout, simpc::host_text(std::string(data->begin(), data->end()), stdout, raw));
    }
    if (o.screen) {
        host.fresh_line(stdout);
        host.write(stdout, sim.screen_text());
        if (o.colours)
            host.write(stdout, "attributes, two hex digits a cell (background, foreground):\n" + sim.screen_attributes());
    }
    if (screens) {
        host.fresh_line(stdout);
        host.write(stdout, screens->text());
    }
    if (font) {
        simpc::write_screen_png(o.output.png, sim.bios(), *font);
        if (screen_blank(sim)) {
            host.fresh_line(stderr);
            host.write(stderr, "simpc: " + o.output.png + " shows a blank screen: the program had cleared it when the run "
                                "ended; --until MS writes the screen of an earlier moment\n");
        }
    }
    return missing;
}

// --save DIR: every file the program created or changed, DIR/C/PATH for
// C:\PATH, the path's backslashes as directories.  The files to write
// (host path, DOS path), worked out after the run and before any output is
// written: none when one of them is an input (the failure's exit code; else 0).
using SavedFiles = std::vector<std::pair<std::filesystem::path, std::string>>;
int files_to_save(const Options& o, simpc::Simulation& sim, const simpc::Inputs& inputs, SavedFiles* files)
{
    namespace fs = std::filesystem;
    for (const auto& [drive, path] : sim.dos().changed_files()) {
        fs::path to = fs::path(o.save_dir) / std::string(1, drive);
        std::string rel = path.substr(1);
        for (char& c : rel)
            if (c == '\\') c = '/';
        to /= rel;
        if (std::string why = inputs.clash("--save", to.string()); !why.empty()) return fail(kExitUsage, why);
        files->emplace_back(to, std::string(1, drive) + ":" + path);
    }
    return 0;
}

// Writes the files to save; a file there already (an earlier run's) is
// replaced, with a line that says so.  The failure's exit code, or 0.
int save_changed(const SavedFiles& files, simpc::Simulation& sim, simpc::HostOutput& host)
{
    for (const auto& [to, dos_path] : files) {
        std::error_code mk;
        std::filesystem::create_directories(to.parent_path(), mk);
        if (mk) return fail(kExitUsage, "--save: cannot write " + to.string() + ": " + mk.message());
        const auto* data = sim.dos().file(dos_path);
        std::error_code gone;
        uintmax_t had = std::filesystem::is_regular_file(to, gone) ? std::filesystem::file_size(to, gone) : UINTMAX_MAX;
        if (had != UINTMAX_MAX) {
            host.fresh_line(stderr);
            host.write(stderr, "simpc: --save: replaced " + to.string() + " (an earlier file of " + std::to_string(had) +
                                   " bytes)\n");
        }
        if (std::string why = simpc::write_host_file(to.string(), data ? data->data() : nullptr, data ? data->size() : 0);
            !why.empty())
            return fail(kExitUsage, "--save: cannot write " + to.string() + ": " + why);
    }
    return 0;
}

// simpc's exit code for a run that got to its end: the program's own, or
// why it did not end by itself.
int run_exit_code(const simpc::Machine& m, bool missing)
{
    switch (m.stop_kind()) {
    case simpc::Machine::Stop::exited: return missing ? kExitNoFile : m.exit_code();
    case simpc::Machine::Stop::idle: return missing ? kExitNoFile : 0;
    case simpc::Machine::Stop::until: return kExitUntil;
    case simpc::Machine::Stop::left: return kExitLeft;
    default: return kExitStopped;
    }
}

// PROGRAM run in the simulated PC, what it leaves printed and saved.
int run_program(const Options& o)
{
    if (int code = option_fault(o)) return code;
    std::string exe;
    try {
        exe = simpc::find_program(o.program);
    } catch (const simpc::ProgramNotFound& e) {
        return fail(kExitNotFound, e.what());
    }
    if (!simpc::is_mz_file(exe)) return fail(kExitNotMz, exe + " is not an MZ executable (it does not begin with \"MZ\")");
    MachineChoice machine = choose_machine(o, exe);
    if (int code = drive_fault(o, machine)) return code;
    simpc::Inputs inputs = command_inputs(o);
    inputs.add("the program", exe);
    inputs.add("the scenario", machine.source);
    inputs.add_named_by(machine.sc);
    if (int code = output_fault(o, inputs)) return code;
    apply_options(o, machine.sc);
    bool redirected = machine.sc.contains("stdout");

    // Output files are opened before the run, so that one that cannot be
    // written is told at once, not after a long run.
    std::FILE* trace_out = nullptr;
    if (!o.trace_file.empty()) {
        errno = 0;
        trace_out = std::fopen(o.trace_file.c_str(), "w");
        int err = errno;  // the reason, before anything else can change it
        if (!trace_out) return fail(kExitUsage, "cannot write the trace file " + o.trace_file + ": " + std::strerror(err));
    }
    struct Closer {
        std::FILE*& f;
        ~Closer() { if (f) std::fclose(f); }
    } close_trace{trace_out};

    simpc::Simulation sim(std::move(machine.sc), simpc::ScenarioSource(machine.source));
    // The trace is kept only when it is written out.
    if (!o.trace && o.trace_file.empty()) sim.machine().set_tracing(false);
    std::optional<simpc::CellFont> font;
    if (!o.output.png.empty()) font = simpc::load_cell_font(o.output.font);  // before a long run, not after
    std::optional<simpc::ScreenLog> screens;
    if (o.output.screens) screens.emplace(sim);
    if (o.interactive) simpc::run_interactive(sim, exe, o.tail);
    else sim.run(exe, o.tail);
    if (screens) screens->take("end of the run");

    SavedFiles saved;
    if (!o.save_dir.empty())
        if (int code = files_to_save(o, sim, inputs, &saved)) return code;
    simpc::HostOutput host;
    bool missing = print_results(o, sim, redirected, host, screens, font);
    if (int code = save_changed(saved, sim, host)) return code;
    if (o.trace) {
        host.fresh_line(stderr);
        simpc::print_trace(stderr, sim.machine());
    }
    if (trace_out) {
        errno = 0;
        simpc::print_trace(trace_out, sim.machine());
        bool bad = std::ferror(trace_out) != 0;
        int err = errno;
        if (std::fclose(trace_out) != 0 && !bad) {
            bad = true;
            err = errno;
        }
        trace_out = nullptr;
        if (bad)
            return fail(kExitUsage, "cannot write the trace file " + o.trace_file + ": " + std::strerror(err ? err : EIO));
    }
    const auto& m = sim.machine();
    if (!o.quiet || !m.exited()) {
        host.fresh_line(stderr);
        // Virtual time to the millisecond, the scenario's own unit.
        std::fprintf(stderr, "simpc: %s; %llu instructions, %.3f s virtual time, %llu video-memory writes\n",
                     m.stop_reason().c_str(), (unsigned long long)m.instructions(), double(m.now_ns()) / 1e9,
                     (unsigned long long)m.video_writes());
    }
    return run_exit_code(m, missing);
}

// simpc's modes: each an option that, given, makes simpc do that and end
// (no PROGRAM is needed).  Without one, PROGRAM is run.  A new mode: its
// option in mode_options(), its handler, a row here.
struct Mode {
    bool (*chosen)(const Options&);
    int (*handler)(const Options&);
};
const Mode kModes[] = {
    {[](const Options& o) { return !o.write_image.empty(); }, write_image},
    {[](const Options& o) { return !o.capture_info.empty(); }, capture_info},
    {[](const Options& o) { return !o.diagnose.empty(); }, diagnose},
    {[](const Options& o) { return o.scenario_keys.has_value(); }, scenario_keys},
};

int run(const Options& o)
{
    if (int code = output_fault(o, command_inputs(o))) return code;
    for (const Mode& mode : kModes)
        if (mode.chosen(o)) return mode.handler(o);
    return run_program(o);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    CLI::App app{description(), "simpc"};
    // Words it does not take are told below, with what was meant.
    app.allow_extras();
    app.footer(kFooter + simpc::exit_code_list() + kFooterEnd);
    app.get_formatter()->column_width(24);
    define_options(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& e) {
        return fail(kExitUsage, parse_error_text(e) + " (see simpc --help)");
    }
    if (std::string why = unexpected_words(app, o, app.remaining()); !why.empty()) return fail(kExitUsage, why);
    if (app.count("--scenario") && o.scenario.empty()) return fail(kExitBadScenario, "cannot read scenario \"\"");
    for (const char* path_option : {"--write-image", "--capture-info", "--diagnose", "--html", "--png", "--font",
                                    "--trace-file", "--save"})
        for (const std::string& given : app.get_option(path_option)->results())
            if (given.empty()) return fail(kExitUsage, std::string(path_option) + ": the path is empty");
    try {
        return run(o);
    } catch (const simpc::ScenarioError& e) {
        return fail(kExitBadScenario, e.what());
    } catch (const simpc::ProgramError& e) {
        return fail(kExitNotMz, e.what());
    } catch (const std::exception& e) {
        return fail(kExitUsage, e.what());
    }
}
