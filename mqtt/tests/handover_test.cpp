// handover_test.cpp - the hand-over socket: the built ringwatch-mqtt -call
// against no publisher and against a listening socket, and the publisher's
// side taking lines only from root and its own user.
#include "handover.h"

#include "command.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#ifndef RINGWATCH_MQTT_BIN
#error "RINGWATCH_MQTT_BIN must name the built ringwatch-mqtt"
#endif

namespace {

// The fixed zone makes the offset in the published time predictable wherever the tests run.
command_result call(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {RINGWATCH_MQTT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, {{"TZ", "Europe/Berlin"}});
}

// Runs the service until it has given lines or done with every peer.
std::vector<std::string> serve(handover *h, int want_lines, int ms)
{
    std::vector<std::string> lines;
    long long end = monotonic_ms() + ms;
    // When no line is expected this runs for the whole of ms, which the tests below use to let
    // time-outs pass.
    while (monotonic_ms() < end && static_cast<int>(lines.size()) < want_lines) {
        // Rebuilt in each round, because the service may have accepted or closed peers since the
        // last one.
        std::vector<pollfd> fds;
        handover_poll_fds(h, &fds);
        // The result is ignored on purpose: after at most 50 ms the service runs even without an
        // event, so that it can notice peers whose time is up.
        poll(fds.data(), fds.size(), 50);
        handover_service(h, monotonic_ms(), &lines);
    }
    return lines;
}

// The publisher's side lives in the test process and moves only while serve() runs. Until then the
// kernel holds connections in the listen queue and their data in the socket buffers.
class handover_socket : public ::testing::Test {
protected:
    temp_dir dir;
    handover h;
    std::string path;

    void SetUp() override
    {
        path = dir / "calls";
        std::string error;
        // A fatal failure here makes googletest skip the test body, so no test runs on a socket
        // that did not open.
        ASSERT_EQ(handover_open(&h, path.c_str(), &error), 0) << error;
    }
    void TearDown() override { handover_close(&h); }
};

// Covers the two ways a publisher can be absent: no socket file at all, and a file left behind
// with no listener. Both give status 1 and name the lost call.
TEST(call_command, no_publisher)
{
    temp_dir dir;
    command_result r = call({"-call", "-socket", dir / "calls", "0301234567", "45", "2027/01/02", "13:52:47"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "ringwatch-mqtt: the publisher is not running (" + dir / "calls"
                         + ": No such file or directory), call from 0301234567 to 45 not published\n");
    // a socket nobody listens on any more
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = dir / "stale";
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // bind creates the file, and closing the descriptor does not remove it. As nothing ever
    // listened, a connect to it gets "Connection refused" instead of "No such file or directory".
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(fd);
    r = call({"-call", "-socket", path, "0", "45", "2027/01/02", "13:52:47"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("(" + path + ": Connection refused), call from 0 to 45 not published"), std::string::npos)
        << r.err;
}

// Status 2 tells a wrong command line from the 1 that an absent publisher gives.
TEST(call_command, wrong_arguments)
{
    struct arg_case {
        std::vector<std::string> args;
        int status;
        // Only the start of the error output is compared, so the usage text may go on after it.
        const char *err_start;
    } cases[] = {
        {{"-call", "0301", "45", "2027/01/02"}, 2, "usage: ringwatch-mqtt"},
        {{"-call", "0301", "45", "2027/01/02", "13:52:47", "x"}, 2, "usage: ringwatch-mqtt"},
        {{"-call", "-c", "/etc/x", "0301", "45", "2027/01/02", "13:52:47"}, 2, "usage: ringwatch-mqtt"},
        {{"-bogus"}, 2, "usage: ringwatch-mqtt"},
        {{"-call", "0301x", "45", "2027/01/02", "13:52:47"}, 2,
         "ringwatch-mqtt: -call: CALLER is 1 to 31 digits and +: 0301x\n"},
        {{"-call", "0301", "45", "2027/01/02", "25:00:00"}, 2,
         "ringwatch-mqtt: -call: DATE TIME is a local time YYYY/MM/DD HH:MM:SS: 2027/01/02 25:00:00\n"},
    };
    for (const arg_case &c : cases) {
        command_result r = call(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.err.compare(0, std::strlen(c.err_start), c.err_start), 0) << r.err;
    }
}

TEST_F(handover_socket, call_arrives_as_one_line)
{
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // Connecting to a Unix socket on Linux needs write permission, hence 0666; who may hand over a
    // call is decided by uid after the connection.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // This returns 0 before serve() has run at all, as connect and write complete in the kernel.
    // That is why the test needs no second thread.
    command_result r = call({"-call", "-socket", path, "0301234567", "45", "2027/07/02", "13:52:47"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "");
    std::vector<std::string> lines = serve(&h, 1, 2000);
    ASSERT_EQ(lines.size(), 1u);
    // The July date checks summer time: Berlin is then at +02:00, where the January calls have
    // +01:00.
    EXPECT_EQ(lines[0], "0301234567 45 2027-07-02T13:52:47+02:00");
}

// A peer that sends something -call never writes, or too much, or nothing
// at all, is dropped; the lines of others still arrive.
TEST_F(handover_socket, bad_peers_are_dropped)
{
    // Returns the descriptor still open, so that a peer disappears from the service only when the
    // service drops it, not because the test hung up.
    auto connect_peer = [&](const std::string &data) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        if (!data.empty()) {
            EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        }
        return fd;
    };
    int silent = connect_peer("");
    int forged = connect_peer("0301 45 $(reboot)\n");
    // 4096 digits without a newline, so the service never sees the end of a line.
    int flood = connect_peer(std::string(4096, '1'));
    // Connected last, so the three bad peers are ahead of it in the queue and must not hold it up.
    int good = connect_peer("0301 45 2027-01-02T13:52:47+01:00\n");
    std::vector<std::string> lines = serve(&h, 1, 1000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "0301 45 2027-01-02T13:52:47+01:00");
    // the silent one is closed after its time-out
    lines = serve(&h, 1, HANDOVER_PEER_TIMEOUT_MS + 1000);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(h.peers.empty());
    char c;
    // A read of 0 is end of file, which proves that the service closed its end and did not merely
    // forget the peer.
    EXPECT_EQ(read(silent, &c, 1), 0);
    for (int fd : {silent, forged, flood, good})
        close(fd);
}

// A local user who is neither root nor the publisher's user is closed
// unread; one warning per uid.
TEST_F(handover_socket, stranger_refused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user (setresuid)";
    // The other uid must be able to search the directory; otherwise connect would fail there and
    // the check of the uid would never be reached.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    // The children inherit the captured stderr, so the exact comparison at the end also shows that
    // -call itself printed nothing.
    testing::internal::CaptureStderr();
    // Two calls from the same uid, to see that the warning comes only once.
    for (int i = 0; i < 2; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // The group has to change first, because after giving up uid 0 the process may no
            // longer change it. Statuses 10 and 11 keep a failed set-up apart from the 1 and 2 of
            // -call, and _exit leaves the child without running the test program's exit handlers.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(10);
            execl(RINGWATCH_MQTT_BIN, RINGWATCH_MQTT_BIN, "-call", "-socket", path.c_str(), "0301", "45",
                  "2027/01/02", "13:52:47", static_cast<char *>(nullptr));
            _exit(11);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // -call cannot tell: its line was written before the publisher looked
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<std::string> lines = serve(&h, 1, 500);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(h.peers.empty());
    EXPECT_EQ(err, "ringwatch-mqtt: refused a call from uid 65534\n");
}

} // namespace
