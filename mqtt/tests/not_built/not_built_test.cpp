// Stands for ringwatch-mqtt's tests in a build without it (libmosquitto-dev
// missing at configure time): it skips and names the package.
#include <gtest/gtest.h>

TEST(ringwatch_mqtt, not_built)
{
    GTEST_SKIP() << "ringwatch-mqtt not built: needs " RINGWATCH_MQTT_MISSING;
}
