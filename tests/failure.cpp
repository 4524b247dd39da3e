// failure.cpp - the harness's failures (failure.h).

#include "failure.h"

#include <gtest/gtest.h>

namespace {

failure_hook hook = nullptr;
bool reported = false;   // through the program's own hook

}   // namespace

void set_failure_hook(failure_hook h)
{
    hook = h;
}

void harness_failure(const std::string &what, const char *file, int line)
{
    if (!hook) {
        ADD_FAILURE_AT(file, line) << what;
        return;
    }
    reported = true;
    hook(file, line, what);
}

bool harness_failed()
{
    return hook ? reported : ::testing::Test::HasFailure();
}
