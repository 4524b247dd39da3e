// strangers_e2e_test.cpp - what reaches the publisher's socket other than
// the monitor's -call: call lines from a local process of another user (on
// many connections held open), and malformed lines. Neither publishes
// anything, nor keeps a genuine call out; each is said once.

#include "e2e_checks.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

constexpr uid_t NOBODY = 65534;

class mqtt_strangers : public daemon_test {
protected:
    void SetUp() override
    {
        REQUIRE_MQTT_PEERS();
        if (geteuid() != 0)
            GTEST_SKIP() << "a caller of another uid needs root";
    }
};

// A local process of uid (and its gid) that makes n connections to path,
// writes text on each (unless the other end has closed it already) and
// holds them all open until release(). In a forked child, which only makes
// system calls.
class peer_as {
public:
    peer_as(uid_t uid, const std::string &path, const std::string &text, int n = 1)
    {
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof a.sun_path - 1));
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);   // else its own read never sees the end
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0
                             || setresuid(uid, uid, uid) != 0))
                _exit(errno);
            // A refused connection may be closed before its line is written.
            signal(SIGPIPE, SIG_IGN);
            for (int i = 0; i < n; i++) {
                int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                    _exit(errno);
                if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) && errno != EPIPE)
                    _exit(errno);
            }
            char b = 0;
            if (write(ready[1], &b, 1) != 1 || read(hold[0], &b, 1) < 0)
                _exit(EIO);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char b;
        ready_ = read(ready[0], &b, 1) == 1;
        close(ready[0]);
    }
    ~peer_as() { release(); }
    // Whether every connection was made (else release() says why).
    bool ready() const { return ready_; }
    // Closes its connections; 0, or the errno of what failed.
    int release()
    {
        close_fd(&hold_);
        int status = 0;
        while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (pid_ > 0)
            result_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = 0;
        return result_;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool ready_ = false;
    int result_ = EAGAIN;
};

// The broker, Home Assistant, the monitor and the publisher, connected.
bool start_all(mqtt_rig &rig, subscriber &ha)
{
    return rig.broker.start() && ha.start() && rig.start_monitor() && rig.start_publisher(rig.settings())
           && rig.wait_connected(1);
}

// After a genuine call through the monitor, it is the only call published.
void expect_only_the_genuine_call(mqtt_rig &rig, subscriber &ha)
{
    ASSERT_GE(rig.call("301234567"), 0);
    ASSERT_TRUE(ha.wait_on(rig.call_topic(), 1)) << rig.publisher_log();
    EXPECT_EQ(callers_on(ha, rig.call_topic()), std::vector<std::string> {"0301234567"}) << ha.output();
}

TEST_F(mqtt_strangers, a_call_line_from_another_user_publishes_nothing_and_is_said_once_per_uid)
{
    mqtt_rig rig;
    subscriber ha(rig.broker, "ha", {rig.call_topic()});
    ASSERT_TRUE(start_all(rig, ha)) << rig.publisher_log();
    // Many connections held open: the genuine call still gets through.
    peer_as stranger(NOBODY, rig.socket, "0301666 45 2027-01-02T13:52:47+01:00\n", 300);
    ASSERT_TRUE(stranger.ready()) << "the stranger could not even connect: " << std::strerror(stranger.release());
    const std::string refused = "ringwatch-mqtt: refused a call from uid " + std::to_string(NOBODY);
    EXPECT_TRUE(wait_for([&] { return rig.log_count("refused a call") >= 1; })) << rig.publisher_log();
    ASSERT_NO_FATAL_FAILURE(expect_only_the_genuine_call(rig, ha));
    EXPECT_EQ(stranger.release(), 0);
    EXPECT_EQ(lines_of(rig.publisher_log()),
              (std::vector<std::string> {lines_of(rig.publisher_log()).at(0), refused}));
}

TEST_F(mqtt_strangers, a_malformed_line_publishes_nothing_and_is_said_once)
{
    mqtt_rig rig;
    subscriber ha(rig.broker, "ha", {rig.call_topic()});
    ASSERT_TRUE(start_all(rig, ha)) << rig.publisher_log();
    const std::string time = " 2027-01-02T13:52:47+01:00";
    const std::vector<std::string> lines = {
        "0301 45\n",
        "0301 45" + time + " more\n",
        "03a1 45" + time + "\n",
        "0301 4;5" + time + "\n",
        "0301\",\"called\":\"1 45" + time + "\n",
        "0301 45 2027-01-02 13:52:47\n",
        "0301 45 2027-13-02T13:52:47+01:00\n",
        "0301 45 2027-01-02T25:52:47+01:00\n",
        "0301 45 2027-01-02T13:52:47+1:00\n",
        "0" + std::string(31, '3') + " 45" + time + "\n",   // a caller of 32
        std::string("0301\0 45", 8) + time + "\n",
        "0301 45" + time + std::string(128, ' ') + "\n",   // longer than a line may be
        "\n",
    };
    auto said = [&] { return lines_of(rig.publisher_log()).size(); };
    for (const std::string &line : lines) {
        SCOPED_TRACE(::testing::PrintToString(line));
        std::size_t before = said();
        ASSERT_EQ(peer_as(0, rig.socket, line).release(), 0);
        EXPECT_TRUE(wait_for([&] { return said() > before; })) << "nothing said for it:\n" << rig.publisher_log();
        EXPECT_LE(said(), before + 1) << rig.publisher_log();
    }
    ASSERT_NO_FATAL_FAILURE(expect_only_the_genuine_call(rig, ha));
    EXPECT_TRUE(rig.publisher.running());
}

}   // namespace
