// command.h - runs a program of the build or of the system to its end, for
// the tests of the tools and of the installation.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

struct command_result {
    int status = -1;   // exit status; 128 + signal when killed; -1 when it could not run
    std::string out;
    std::string err;
};

// The status and both outputs, for a test failure's message.
inline std::string describe(const command_result &r)
{
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// A directory of its own under /tmp, removed with the object.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char name[] = "/tmp/ringwatch-tool-test.XXXXXX";
        if (mkdtemp(name))
            path = name;
    }
    ~temp_dir()
    {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Runs argv[0] (searched in PATH when it holds no "/") with standard input
// from /dev/null, these variables added to the environment, in directory cwd
// when given, and standard output and error collected.
inline command_result run_command(const std::vector<std::string> &argv,
                                  const std::vector<std::pair<std::string, std::string>> &env = {},
                                  const std::string &cwd = "")
{
    command_result r;
    temp_dir dir;
    if (dir.path.empty() || argv.empty())
        return r;
    std::string out_path = dir / "out";
    std::string err_path = dir / "err";

    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Nothing else of the test process: a program that counts on low
        // descriptor numbers (a shell hook "cat >&9") gets them.
        close_range(3, ~0U, 0);
        for (const auto &kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        if (!cwd.empty() && chdir(cwd.c_str()) < 0)
            _exit(127);
        std::vector<char *> args = exec_args(argv);
        execvp(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(out_path);
    r.err = read_text(err_path);
    return r;
}

// The build directory: where the daemon was built.
inline std::string build_dir()
{
    std::string bin = RINGWATCH_BIN;
    return bin.substr(0, bin.rfind('/'));
}

// A value of the build's CMakeCache.txt ("KEY:TYPE=VALUE"), or "".
inline std::string cache_value(const std::string &key)
{
    std::ifstream in(build_dir() + "/CMakeCache.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") != 0)
            continue;
        std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            return line.substr(eq + 1);
    }
    return "";
}

// The source tree the build was made from.
inline std::string source_dir()
{
    return cache_value("CMAKE_HOME_DIRECTORY");
}

// A program found in PATH, or "".
inline std::string find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::stringstream s(dirs);
    std::string d;
    while (std::getline(s, d, ':')) {
        std::string p = (d.empty() ? "." : d) + "/" + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}
