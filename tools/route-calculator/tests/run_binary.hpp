/*
 * Runs a program as a child process and collects its exit status and everything it printed, for
 * end-to-end tests. The child reads standard input from /dev/null and writes standard output and
 * standard error to two files in a temporary directory named after the test process's pid. The
 * parent waits for the child, reads both files back into a RunResult, and then deletes the
 * directory. run_tool is run_program pointed at this build's binary.
 */
#pragma once
// Runs the built route-calculator binary and captures what it prints, for end-to-end tests.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "graph_fixtures.hpp"

namespace route_calculator::testing {

// status is the child's exit code, or 128 plus the signal number when a signal ended it.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps the captured bytes exactly as the child wrote them.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// The parent directories are created first, so a file can be written into a directory that does
// not exist yet.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs `bin args...` in `cwd` with NO_COLOR=1, ROUTE_CALCULATOR_LOG unset unless given in
// `env`, and no standard input.
inline RunResult run_program(const std::string& bin, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {},
                             const std::filesystem::path& cwd = {}) {
    auto dir = std::filesystem::temp_directory_path() / ("rc-run-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto out_path = dir / "stdout", err_path = dir / "stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // A failed chdir exits with 127, the same code as a failed execv, so a test sees 127
        // either way.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::unsetenv("ROUTE_CALCULATOR_LOG");
        ::setenv("NO_COLOR", "1", 1);
        // Entries in env are applied after the defaults, so they can override NO_COLOR or set
        // ROUTE_CALCULATOR_LOG again.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        // execv takes mutable char pointers, so argv points into local copies. The binary path
        // becomes argv[0], and the list ends in a null pointer.
        std::string program = bin;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    RunResult r;
    // Example: an exit code of 3 gives status 3, and death by signal 11 gives 139.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    std::filesystem::remove_all(dir);
    return r;
}

// The same for the route-calculator binary of this build.
inline RunResult run_tool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                          const std::filesystem::path& cwd = {}) {
    // ROUTE_CALCULATOR_BIN is a macro that the build must define.
    return run_program(ROUTE_CALCULATOR_BIN, args, env, cwd);
}

// Temporary directories come from the shared test support.
using quorvel_routing::testing::TempDir;

}  // namespace route_calculator::testing
