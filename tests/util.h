// util.h - small helpers shared by the tests, the soak and the benchmark
// (no test framework needed).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
