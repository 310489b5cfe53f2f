// The simulated DOS: program loading (MZ, PSP, environment), INT 21h,
// drives with files and free space, standard handles and redirection,
// memory blocks.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simpc/machine/machine.h"

namespace simpc {

// A drive: what its free-space query answers (the values a scenario gives,
// or its schema's defaults: DOS has none of its own), its files.
struct Drive {
    bool invalid = false;              // free-space query answers AX=FFFFh
    uint16_t bytes_per_sector = 0;
    uint16_t sectors_per_cluster = 0;
    uint16_t total_clusters = 0;
    uint16_t free_clusters = 0;
    std::optional<uint64_t> fill_after;  // writes beyond this many bytes are short
    uint64_t written = 0;
    std::map<std::string, std::vector<uint8_t>> files;  // upper-case path without drive, e.g. "\\MURLO.BIN"
};

struct LoadedProgram {
    uint16_t psp = 0;
    uint16_t cs = 0, ip = 0, ss = 0, sp = 0;
    uint32_t image_bytes = 0;
    uint16_t min_alloc = 0, max_alloc = 0;
    uint16_t block_paragraphs = 0;
};

// What DOS is built from, as the simulation hands it down: the scenario's
// objects with every default its schema holds filled in and every number a
// JSON integer (schema::completed, simpc/scenario.h).  DOS holds no default
// of its own.
struct DosSetup {
    nlohmann::json scenario;     // the top level: current_drive, stdout, drives
    nlohmann::json dos;          // its "dos" object (the defaults alone when it has none)
    nlohmann::json blank_drive;  // a drive it does not describe (C: unless it does)
};

class Dos {
public:
    // Throws HostFileError (simpc/machine/host_file.h) for a host file named
    // in a drive's files that cannot be read.
    Dos(Machine& m, const DosSetup& setup);

    // Loads an MZ (or raw COM-less) image as DOS does; throws on a bad image.
    LoadedProgram load(const std::vector<uint8_t>& exe, const std::string& program_name, const std::string& tail);

    // Output as the program wrote it to handles 1 and 2.
    const std::string& stdout_bytes() const { return stdout_; }
    const std::string& stderr_bytes() const { return stderr_; }
    // A file on a simulated drive, by DOS path ("C:\\KVORTA.BAT").
    const std::vector<uint8_t>* file(const std::string& dos_path) const;
    void put_file(const std::string& dos_path, std::vector<uint8_t> data);
    // A drive the machine lacks is made, as a drive the scenario leaves undescribed.
    Drive& drive(char letter);
    char current_drive() const { return current_; }

    // Where the environment goes (the PSP and the program 10h paragraphs
    // above it), instead of 0700h: for a machine whose resident memory
    // reaches higher (a replayed capture).  Before load().
    void set_first_segment(uint16_t seg);
    // Files the program created, wrote or emptied, by drive (upper-case
    // paths without drive), that still exist.
    std::vector<std::pair<char, std::string>> changed_files() const;

    // Paragraphs of free conventional memory in the largest free block.
    uint16_t largest_free() const;

    // The console device (CON): standard output when it is not redirected,
    // and standard error, go there byte by byte as DOS writes them to the
    // screen (the simulation connects it to the BIOS teletype output).
    std::function<void(uint8_t)> console;

    // A scenario's host files ({"host": PATH} in a drive's files) named
    // relative to the scenario file: made absolute against dir.
    static void resolve_host_files(nlohmann::json& scenario, const std::string& dir);

private:
    // One INT 21h call: the registers as the program set them, and the head
    // of its trace line ("INT 21h AX=3D00").
    struct Call {
        uint16_t ax, bx, cx, dx, ds, es;
        std::string text() const;  // the trace's prefix, built only for a kept trace
    };
    void int21();
    // The process and the system.
    void exit_program(const Call& c);
    void version(const Call& c);
    void list_of_lists(const Call& c);
    void date_time(const Call& c);  // 2Ah date, 2Ch time
    // Drives.
    void current_drive_call(const Call& c);
    void free_space(const Call& c);
    // Files by path (DS:DX).
    struct Named {
        std::string name;  // as the program wrote it
        char drive = 0;
        std::string path;  // upper case, from the root
        Drive* dr = nullptr;
        uint16_t error = 0;  // what DOS answers when the path leads nowhere
    };
    Named named(const Call& c);
    static bool directory_exists(const Drive& dr, const std::string& path);
    void path_failed(const Call& c, const char* what, const Named& n, uint16_t error);
    void create_file(const Call& c);
    void open_file(const Call& c);
    void delete_file(const Call& c);
    // Handles.
    void close_handle(const Call& c);
    void read_handle(const Call& c);
    void write_call(const Call& c);
    void seek(const Call& c);
    void ioctl(const Call& c);
    // Memory blocks.
    void allocate(const Call& c);
    void free_block(const Call& c);
    void resize_block(const Call& c);

    // The loader's parts.
    void place_image(const uint8_t* image, uint32_t bytes, uint16_t block_paragraphs);
    void relocate(const std::vector<uint8_t>& exe, uint16_t table, uint16_t count, uint16_t load_seg);
    void write_environment(const std::string& program_name);
    void write_psp(uint16_t block_paragraphs, const std::string& tail);

    void write_handle(uint16_t handle, uint32_t lin, uint16_t n);
    bool split_path(const std::string& dos_path, char* drive, std::string* path) const;
    void fail(uint16_t error);
    uint16_t free_handle(const std::string& what);
    void ok();

    struct Open {
        char drive;
        std::string path;
        uint32_t pos = 0;
        bool writable = false;
    };
    struct Block {
        uint16_t seg, paras;
    };
    std::vector<Block>::iterator block_at(uint16_t seg);

    Machine& m_;
    std::map<char, Drive> drives_;
    Drive blank_drive_;  // one a file is put on that the machine lacks
    char current_;  // the current drive's letter
    std::optional<std::string> redirect_;  // standard output into this file
    std::string stdout_, stderr_;
    std::map<uint16_t, Open> open_;
    std::vector<Block> blocks_;  // allocated blocks, sorted by segment
    uint16_t memory_top_;  // the end of conventional memory for blocks
    int64_t day_ = 0;  // the DOS date, days since 1970-01-01
    uint16_t env_seg_ = 0x0700, psp_seg_ = 0x0800;
    std::set<std::pair<char, std::string>> changed_;
    uint16_t handles_;  // the program's handle table (the scenario's dos.files)
    std::vector<uint16_t> fail_alloc_;  // allocations of these sizes (paragraphs) are refused
};

std::string upper(std::string s);

}  // namespace simpc
