// Stands for ringwatch-sip's tests in a build without it (libre or libpcap
// missing at configure time): it skips and names the packages.
#include <gtest/gtest.h>

TEST(ringwatch_sip, not_built)
{
    GTEST_SKIP() << "ringwatch-sip not built: needs " RINGWATCH_SIP_MISSING;
}
