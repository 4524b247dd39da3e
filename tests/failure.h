// failure.h - where the harness's failures go. In the tests (the default)
// each is a gtest failure at the harness's own line; a program without a
// gtest runner (the benchmark) sets a hook of its own, which may end it.
#pragma once

#include <string>

using failure_hook = void (*)(const char *file, int line, const std::string &what);

// The hook for every later failure; nullptr puts the default back.
void set_failure_hook(failure_hook hook);
// Reports a failure of the harness at the caller's file and line.
void harness_failure(const std::string &what, const char *file = __builtin_FILE(),
                     int line = __builtin_LINE());
// Whether the current test has failed (the default hook), or whether a
// failure was reported through the program's own hook.
bool harness_failed();
