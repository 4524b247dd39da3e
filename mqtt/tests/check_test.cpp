// check_test.cpp - ringwatch-mqtt -check: what it prints of good settings
// (never the password), and the faults it finds as the publisher would.
#include "command.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class check_command : public ::testing::Test {
protected:
    temp_dir dir;

    command_result check(const std::string &settings)
    {
        std::string path = dir / "s.conf";
        EXPECT_TRUE(write_text(path, settings));
        EXPECT_EQ(chmod(path.c_str(), 0640), 0);
        return run_command({RINGWATCH_MQTT_BIN, "-check", "-c", path});
    }
};

TEST_F(check_command, prints_the_settings_in_effect_and_never_the_password)
{
    ASSERT_TRUE(write_text(dir / "secret", "pa55-w0rd\n"));
    ASSERT_EQ(chmod((dir / "secret").c_str(), 0600), 0);
    command_result r = check("broker 192.0.2.5\nuser ringwatch\npassword-file " + dir / "secret"
                             + "\ntopic home/phone\ndiscovery no\nqueue 7\n");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    for (const std::string &line : {dir / "s.conf" + ": no errors\n", std::string("broker 192.0.2.5:1883, client-id ringwatch-"),
                                     std::string("tls no: the connection is not encrypted\n"),
                                     "user ringwatch, password from " + dir / "secret" + "\n",
                                     std::string("calls to home/phone/"), std::string(", at most 7 queued\n"),
                                     std::string("discovery no\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " not in\n" << r.out;
    EXPECT_EQ(r.out.find("pa55"), std::string::npos) << r.out;
}

TEST_F(check_command, faults)
{
    struct fault_case {
        std::string settings;
        std::string err;
    } cases[] = {
        {"port 0\n", "ringwatch-mqtt: " + dir / "s.conf" + ":1: port is 1 to 65535: 0\n"},
        {"tls yes\nca-file " + dir / "none.pem" + "\n",
         "ringwatch-mqtt: cannot use the ca-file " + dir / "none.pem" + ": No such file or directory\n"},
        {"tls yes\nca-file " + dir / "s.conf" + "\n",
         "ringwatch-mqtt: cannot use the ca-file " + dir / "s.conf" + ": no certificate or crl found\n"},
        {"user u\npassword-file " + dir / "none" + "\n",
         "ringwatch-mqtt: cannot read " + dir / "none" + ": No such file or directory\n"},
    };
    for (const fault_case &c : cases) {
        command_result r = check(c.settings);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.err, c.err) << c.settings;
    }
}

} // namespace
