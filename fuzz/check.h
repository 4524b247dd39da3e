// check.h - the property checks of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Where a failed property is reported: the real standard error. A target
// that points stderr elsewhere (to keep the daemon's messages out of the
// fuzzer's output) sets this to stderr first.
static std::FILE *property_out = stderr;

// Reports the property and aborts, which libFuzzer takes as a crash.
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(property_out, "%s:%d: property failed: %s\n",        \
                         __FILE__, __LINE__, #cond);                           \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

// Whether the buffer holds a terminating zero byte.
inline bool terminated(const char *buf, std::size_t size)
{
    return std::memchr(buf, '\0', size) != nullptr;
}
