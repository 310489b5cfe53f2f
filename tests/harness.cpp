/*
 * Gives the simulator tests their common ground: locating programs, running them, and making files
 * for them to load. run() resolves a name through exe(), builds a Simulation from the scenario and
 * returns it after the program has ended, so a test can inspect the machine. Hand-assembled code
 * instead goes through mz() and write_temp(), whose path the test passes to a Simulation itself.
 * The temporary directory and the mpsnap capture are made on first use and shared for the rest of
 * the process.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "simpc/scenario.h"

namespace test {

std::string exe(const std::string& name)
{
    // The programs keep the case of their names on the diskette (VELDRAX.EXE).
    std::string base = std::string(TEST_DOS_DIR) + "/" + name;
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    for (const char* ext : {".exe", ".EXE"})
        if (std::filesystem::is_regular_file(base + ext, ec)) return base + ext;
    return simpc::find_program(base + ".exe");
}

const char* simpc_exe() { return SIMPC_EXE; }
const char* stackcheck_exe() { return STACKCHECK_EXE; }

namespace {
// A count, not a flag, so that lifetimes may overlap: with two objects alive, the end of one
// leaves 1 and audits stay on.
int audits_asked = 0;
}

WriteAudits::WriteAudits() { ++audits_asked; }
WriteAudits::~WriteAudits() { --audits_asked; }
bool write_audits_asked() { return audits_asked > 0; }

std::unique_ptr<simpc::Simulation> run(const std::string& program, const nlohmann::json& scenario,
                                       const std::string& tail)
{
    auto sim = std::make_unique<simpc::Simulation>(scenario);
    // Must precede run(), which executes the whole program.
    sim->machine().set_write_audits(write_audits_asked());
    sim->run(exe(program), tail);
    return sim;
}

nlohmann::json drive(uint16_t free_clusters, uint16_t sectors_per_cluster, uint16_t bytes_per_sector)
{
    return {{"free_clusters", free_clusters},
            {"sectors_per_cluster", sectors_per_cluster},
            {"bytes_per_sector", bytes_per_sector},
            {"total_clusters", 65000}};
}

std::vector<uint8_t> mz(const std::vector<uint8_t>& code, uint16_t reloc_off)
{
    // Sized once and filled in place (an insert into the 32-byte header
    // vector draws a false -Wstringop-overread from GCC 12).
    std::vector<uint8_t> f(32 + code.size(), 0);
    auto w = [&](size_t o, uint16_t v) {
        f[o] = uint8_t(v);
        f[o + 1] = uint8_t(v >> 8);
    };
    size_t size = 32 + code.size();
    w(0, 0x5A4D);
    // Bytes used in the last 512-byte page, then pages including it: 10 bytes of code make 42 and
    // 1; a file of exactly 512 bytes gives 0 and 1, where 0 means a full page.
    w(2, uint16_t(size % 512));
    w(4, uint16_t((size + 511) / 512));
    w(6, reloc_off == 0xFFFF ? 0 : 1);
    w(8, 2);
    w(0x0A, 0x10);
    w(0x0C, 0x10);
    // SS stays 0, relative to the load segment, so the stack top lies 256 bytes past the code,
    // within the 10h paragraphs requested above.
    w(0x10, 0x100 + uint16_t(code.size()));
    // The single four-byte relocation entry fills 1Ch to 1Fh, ending just where the code begins.
    w(0x18, 0x1C);
    w(0x1C, reloc_off);
    w(0x1E, 0);
    for (size_t i = 0; i < code.size(); ++i) f[32 + i] = code[i];
    return f;
}

namespace {

struct TempDir {
    std::string path;
    TempDir()
    {
        std::string base = testing::TempDir() + "mpt-" + std::to_string(getpid()) + "-XXXXXX";
        if (!mkdtemp(base.data())) throw std::runtime_error("cannot create a directory under " + testing::TempDir());
        path = base + "/";
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::string& temp_dir()
{
    static TempDir dir;
    return dir.path;
}

std::string write_temp(const std::vector<uint8_t>& bytes, const char* name)
{
    std::string p = temp_dir() + name;
    FILE* fp = fopen(p.c_str(), "wb");
    bool written = fp && (bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size());
    // Buffered bytes may reach the disk only at the close, so its failure counts as a failed
    // write.
    if (fp && fclose(fp) != 0) written = false;
    if (!written) throw std::runtime_error("cannot write the test file " + p);
    return p;
}

const std::string& mpsnap_capture()
{
    // Only the first caller records a failed expectation; later ones just get the empty path.
    static const std::string path = [] {
        simpc::Simulation sim(simpc::load_scenario(simpc::default_scenario_path("mpsnap")));
        sim.run(exe("mpsnap"));
        const auto* f = sim.dos().file("C:\\MPSNAP.DAT");
        EXPECT_NE(f, nullptr) << sim.machine().stop_reason();
        return f ? write_temp(*f, "mpsnap_capture.dat") : std::string();
    }();
    return path;
}
const std::vector<FieldText> kFieldTexts = {
    {"LineFeed", "AB\nCD", "AB CD"},
    {"NineLineFeedsAndX", "\n\n\n\n\n\n\n\n\nX", "         X"},
    {"CarriageReturn", "V1\r42", "V1 42"},
    {"Backspace", "V1.4\b\b2", "V1.4  2"},
    {"Bell", "\aV1.42\a", " V1.42 "},
    {"EveryKindOfControlByte", "\x01\x1f\x09\x0c\x1b\x0a\x0d\x08\x07\x10", std::string(10, ' ')},
    {"GlyphsKept", "\x7f\xb0V\xfe", "\x7f\xb0V\xfe"},
    {"TenBytesNoNul", "1234567890", "1234567890"},
};

}  // namespace test
