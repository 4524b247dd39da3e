// package_build.cpp - the Debian package built from a copy of the source tree.
#include "package_build.h"

#include <algorithm>

namespace fs = std::filesystem;

// Builds the Debian package in a copy of the source tree and finds the results. build_package
// makes the copy through copy_source_tree if needed and runs dpkg-buildpackage in it; main_deb
// then picks the package out of the sorted list from files_ending. missing_package_tools is meant
// to be asked first, as build_package does not check for the tools.
void copy_source_tree(const std::string &dest)
{
    fs::create_directories(dest);
    for (const auto &e : fs::directory_iterator(source_dir())) {
        std::string name = e.path().filename().string();
        std::error_code ec;
        // Applies to top-level names only, and by prefix: a new source entry called "outline"
        // would be left out as well. equivalent catches a build directory of another name, and
        // with ec it returns false on an error where it would otherwise throw.
        if (name[0] == '.' || name.compare(0, 5, "build") == 0 || name.compare(0, 3, "out") == 0 ||
            name.compare(0, 4, "obj-") == 0 || fs::equivalent(e.path(), build_dir(), ec))
            continue;
        fs::copy(e.path(), dest + "/" + name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

std::vector<std::string> files_ending(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        // The size test comes first because the subtraction would wrap for a name shorter than the
        // suffix.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(e.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string main_deb(const std::string &dir)
{
    for (const std::string &d : files_ending(dir, ".deb"))
        if (fs::path(d).filename().string().compare(0, 10, "ringwatch_") == 0)
            return d;
    return "";
}

command_result build_package(const std::string &tree)
{
    // An existing tree is built as it stands and not refreshed from the source.
    if (!fs::exists(tree))
        copy_source_tree(tree);
    command_result r = run_command({"dpkg-buildpackage", "-us", "-uc", "-b"}, {}, tree);
    // The end of a failed build's log says what went wrong.
    for (std::string *text : {&r.out, &r.err})
        if (text->size() > 4000)
            text->erase(0, text->size() - 4000);
    return r;
}

std::string missing_package_tools()
{
    if (find_program("dpkg-buildpackage").empty())
        return "dpkg-buildpackage is not installed (package dpkg-dev)";
    if (find_program("dh").empty())
        return "dh is not installed (package debhelper)";
    return "";
}
