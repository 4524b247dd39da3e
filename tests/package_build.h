// package_build.h - builds the Debian package from a copy of the source
// tree, for the tests of the package (package_test, and the systemd test,
// which installs it in a booted container).
#pragma once

#include <string>
#include <vector>

#include "command.h"

// Copies the source tree, without its build directories and version
// control, to dest.
void copy_source_tree(const std::string &dest);

// Files in dir whose names end in suffix, sorted.
std::vector<std::string> files_ending(const std::string &dir, const std::string &suffix);

// The package itself among the build's .deb files in dir (not its -dbgsym), or "".
std::string main_deb(const std::string &dir);

// Runs dpkg-buildpackage -us -uc -b in tree (a copy of the source tree made
// with copy_source_tree when tree does not exist yet); the .deb, .buildinfo
// and .changes files land beside it, in tree's parent. Returns the result,
// its outputs cut to their last few thousand characters.
command_result build_package(const std::string &tree);

// The tools build_package needs, or "" when they are there: the reason for a skip.
std::string missing_package_tools();
