// util.h - small helpers shared by the tests, the soak and the benchmark
// (no test framework needed).
#pragma once

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

// The directory part of a path: "." when it has none, "/" for the root.
inline std::string dirname_of(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string basename_of(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An argument vector for execv and friends, pointing into argv's strings
// (which must outlive it), ended by a null pointer.
inline std::vector<char *> exec_args(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &s : argv)
        args.push_back(const_cast<char *>(s.c_str()));
    args.push_back(nullptr);
    return args;
}

// The whole file; empty if it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// In a child just forked to run args (from exec_args, made before the fork):
// dies with its parent, leads a process group of its own with own_group,
// works in dir with standard input from /dev/null and standard output and
// error appended to out and err, and executes args[0]. Exits 127 if that
// set-up fails; returns only if the program cannot be executed (errno says why).
inline void exec_in_child(const std::vector<char *> &args, const std::string &dir, const std::string &out,
                          const std::string &err, bool own_group)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (own_group)
        setpgid(0, 0);
    int in_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || chdir(dir.c_str()) < 0 || dup2(in_fd, 0) < 0
        || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        _exit(127);
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
}
