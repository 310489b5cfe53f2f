/*
 * Starts SIMPC_EXE with empty input and its two output streams sent to files, waits for it to end,
 * then reads both files back and deletes them. Files rather than pipes let a run print any amount
 * without blocking while the parent only waits. The file names carry the process id, which keeps
 * test processes that share a directory apart.
 */
#include "simpc_run.h"

#include "harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace test {

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

SimpcRun simpc(const std::vector<std::string>& args)
{
    std::string dir = temp_dir();
    std::string out = dir + "simpc_out_" + std::to_string(getpid()), err = dir + "simpc_err_" + std::to_string(getpid());
    std::vector<std::string> all = {SIMPC_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must stay alive and unchanged until the spawn;
    // the null ends the list.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawn(&pid, SIMPC_EXE, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " SIMPC_EXE);
    int status = 0;
    // waitpid can fail when a signal interrupts it, so the wait is repeated.
    while (waitpid(pid, &status, 0) < 0) {
    }
    SimpcRun r;
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

std::string write_text(const std::string& text, const std::string& name)
{
    return write_temp(std::vector<uint8_t>(text.begin(), text.end()), name.c_str());
}

}  // namespace test
