// captured_e2e_test.cpp - captured mode with real peers: sipp's calls through
// kamailio to two phones, captured on the loopback interface, each give one
// line in the monitor, and ringwatch-sip sends nothing; in network
// namespaces of the test's own, an IPv6 INVITE larger than the link's MTU
// (in fragments) and INVITEs in 802.1Q- and 802.1ad-tagged frames on a
// mirror port each give theirs too.

#include "harness_sip.h"
#include "frames.h"

#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class captured : public daemon_test {
protected:
    void SetUp() override { REQUIRE_SIP_PEERS(true); }
};

// The capture is ready once a call placed now is reported (one more than
// before); earlier calls may have gone by before the filter was set. place(caller) places one call and
// returns sipp's status.
bool wait_capturing(sip_rig &rig, std::vector<std::string> *expected,
                    const std::function<int(const std::string &)> &place)
{
    std::size_t before = rig.reported_calls().size();
    for (int i = 0; i < 20 && rig.feed.running(); i++) {
        std::string caller = "0301000" + std::to_string(i);
        if (int status = place(caller); status != 0) {
            ADD_FAILURE() << "a call from " << caller << " failed: sipp status " << status;
            return false;
        }
        if (wait_for([&] { return rig.reported_calls().size() > before; }, 500)) {
            *expected = rig.reported_calls();
            return true;
        }
    }
    ADD_FAILURE() << "no call captured:\n" << rig.feed_log();
    return false;
}

TEST_F(captured, forked_and_retransmitted_calls_give_one_line_each_and_nothing_is_sent)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio());
    // Two phones of the account: kamailio forks each INVITE to both, so the
    // capture sees every call three times (to kamailio, to each phone).
    ASSERT_TRUE(rig.start_phone());
    ASSERT_TRUE(rig.start_phone());
    ASSERT_TRUE(rig.wait_registered(2));
    ASSERT_TRUE(rig.start_feed(rig.captured_config()));
    std::vector<std::string> expected;
    ASSERT_TRUE(wait_capturing(rig, &expected, [&](const std::string &caller) {
        return rig.call({{"from_user", caller}});
    }));

    EXPECT_EQ(rig.call({{"from_user", "+4930111222"}}), 0);
    expected.push_back("030111222 -> 456");
    EXPECT_EQ(rig.sipp("call_retransmit", {{"from_user", "0891234"}}), 0);
    expected.push_back("0891234 -> 456");
    EXPECT_EQ(rig.call({{"from_user", "004412345"}}, {"-t", "t1"}), 0);   // TCP to kamailio
    expected.push_back("004412345 -> 456");
    EXPECT_EQ(rig.call({{"from_user", "anonymous"}}), 0);
    expected.push_back("0 -> 456");
    EXPECT_TRUE(rig.wait_calls(expected));

    EXPECT_GE(rig.kamailio_count("INVITE"), 5) << "kamailio saw fewer calls than placed";
    EXPECT_EQ(inet_sockets(rig.feed.pid), std::vector<std::string>{})
        << "ringwatch-sip in captured mode holds an inet socket";
    EXPECT_TRUE(rig.feed.running());
    EXPECT_EQ(rig.stop_feed(), 0);
    EXPECT_EQ(rig.feed_log(), "");
}

// Over TCP alone (caller and phone talk directly, on a captured port), the
// INVITE is read from the TCP stream.
TEST_F(captured, an_invite_over_tcp_is_read_from_the_stream)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_phone_at(rig.sip_port, "t1"));
    ASSERT_TRUE(rig.start_feed(rig.captured_config()));
    std::string phone = "127.0.0.1:" + std::to_string(rig.sip_port);
    std::vector<std::string> expected;
    ASSERT_TRUE(wait_capturing(rig, &expected, [&](const std::string &caller) {
        return rig.sipp("call_cancel", {{"from_user", caller}}, {"-t", "t1"}, phone);
    }));
    EXPECT_EQ(rig.sipp("call_cancel", {{"from_user", "+49891234"}}, {"-t", "t1"}, phone), 0);
    expected.push_back("0891234 -> 456");
    EXPECT_TRUE(rig.wait_calls(expected));
}

// A network namespace of the test's own, held by a sleeping child: it ends
// with that child (stopped by its pid, or when the test process dies), and
// the devices made in it go with it.
class netns {
public:
    // False, with the reason in *why, when it cannot be made.
    bool start(const std::string &dir, std::string *why)
    {
        dir_ = dir;
        if (access(UNSHARE, X_OK) != 0 || access(NSENTER, X_OK) != 0 || access(IP, X_OK) != 0) {
            *why = "unshare, nsenter (Debian package util-linux) or ip (iproute2) missing";
            return false;
        }
        if (!holder_.start({UNSHARE, "--net", "/bin/sleep", "infinity"}, dir, "/dev/null", dir + "/netns.err")) {
            *why = "cannot run " + std::string(UNSHARE);
            return false;
        }
        std::string own = net_of("self");
        std::string pid = std::to_string(holder_.pid);
        if (!wait_for([&] { return !holder_.running() || (net_of(pid) != own && !net_of(pid).empty()); })
            || !holder_.running()) {
            *why = "cannot make a network namespace: " + read_file(dir + "/netns.err");
            return false;
        }
        return true;
    }
    pid_t pid() const { return holder_.pid; }
    // argv run inside the namespace.
    std::vector<std::string> in(const std::vector<std::string> &argv) const
    {
        std::vector<std::string> a = {NSENTER, "--net=/proc/" + std::to_string(holder_.pid) + "/ns/net"};
        a.insert(a.end(), argv.begin(), argv.end());
        return a;
    }
    // Runs ip with these words in the namespace; its standard error when it fails.
    std::string ip(const std::vector<std::string> &words) const
    {
        std::vector<std::string> argv = {IP};
        argv.insert(argv.end(), words.begin(), words.end());
        run_result r = run_program(in(argv), dir_);
        return r.status == 0 ? std::string() : "ip: " + r.err + (r.err.empty() ? "failed" : "");
    }

private:
    static constexpr const char *UNSHARE = "/usr/bin/unshare";
    static constexpr const char *NSENTER = "/usr/bin/nsenter";
    static constexpr const char *IP = "/usr/sbin/ip";
    static std::string net_of(const std::string &pid)
    {
        char target[64];
        ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    }
    std::string dir_;
    child_process holder_;
};

// Runs every ip command in order in ns; the first failure, or empty.
std::string set_up(const netns &ns, const std::vector<std::vector<std::string>> &commands)
{
    for (const auto &c : commands)
        if (std::string err = ns.ip(c); !err.empty())
            return err;
    return std::string();
}

// ringwatch-sip in captured mode in ns, on interface, for SIP on port 5060.
bool start_feed_in(sip_rig &rig, const netns &ns, const std::string &interface)
{
    std::string conf = rig.dir + "/ringwatch-sip.conf";
    std::string config = "mode captured\n"
                         "interface " + interface + "\n"
                         "ports 5060\n"
                         "country-code 49\n"
                         "number " + std::string(TEST_DIALLED) + " " + TEST_LOCAL + "\n"
                         "fifo " + rig.monitor.fifo + "\n";
    if (!write_file(conf, config)) {
        ADD_FAILURE() << "cannot write " << conf;
        return false;
    }
    return rig.feed.start(ns.in({RINGWATCH_SIP_BIN, "-c", conf}), rig.dir, rig.dir + "/ringwatch-sip.out",
                          rig.dir + "/ringwatch-sip.err");
}

// sipp's scenario NAME in ns, from local (an address there) to target
// ("[addr]:port" or "addr:port"), to its end; returns its status.
int sipp_in(sip_rig &rig, const netns &ns, const std::string &scenario, const std::string &local,
            const std::string &target, const std::string &from_user, const std::string &display = "A Caller")
{
    static int runs = 0;
    std::vector<std::string> argv = {"/usr/bin/sipp", target, "-sf",
                                     std::string(RINGWATCH_SIP_TESTS_DIR) + "/scenarios/" + scenario + ".xml",
                                     "-s", TEST_ACCOUNT, "-i", local, "-p", "5070", "-m", "1", "-nostdin",
                                     "-key", "from_user", from_user, "-key", "from_display", display,
                                     "-key", "to_user", TEST_DIALLED, "-trace_err"};
    std::string err = rig.dir + "/sipp-ns-" + std::to_string(++runs) + ".err";
    child_process p;
    if (!p.start(ns.in(argv), rig.dir, "/dev/null", err))
        return -1;
    int status = p.wait_exit(SIP_WAIT_MS);
    if (status != 0)
        ADD_FAILURE() << "sipp " << scenario << " from " << local << " to " << target << ": status " << status
                      << "\n" << read_file(err);
    return status < 0 ? p.stop(SIGKILL), -1 : status;
}

// A display name that makes the INVITE about 3,300 bytes long: more than
// an MTU of 1280 takes in one packet.
const std::string LONG_DISPLAY(3000, 'D');

class captured_in_namespace : public captured {
protected:
    void SetUp() override
    {
        captured::SetUp();
        if (IsSkipped())
            return;
        std::string why;
        if (!a.start(rig.dir, &why))
            GTEST_SKIP() << why;
    }
    sip_rig rig;
    netns a;   // the capturing host
};

// The case: lo's MTU at 1280, a caller and a phone on ::1 and an
// INVITE of 3,300 bytes, which the kernel sends in three fragments.
TEST_F(captured_in_namespace, an_ipv6_invite_larger_than_the_mtu_gives_its_line)
{
    if (std::string err = set_up(a, {{"link", "set", "lo", "mtu", "1280", "up"}}); !err.empty())
        GTEST_SKIP() << "cannot set up lo in a namespace: " << err;
    ASSERT_TRUE(rig.start_monitor());
    // A phone on each of ::1 and 127.0.0.1, port 5060.
    child_process phones[2];
    const char *addresses[2] = {"::1", "127.0.0.1"};
    for (int i = 0; i < 2; i++) {
        std::string err = rig.dir + "/phone-ns-" + std::to_string(i) + ".err";
        ASSERT_TRUE(phones[i].start(a.in({"/usr/bin/sipp", "-sf",
                                          std::string(RINGWATCH_SIP_TESTS_DIR) + "/scenarios/phone.xml", "-i",
                                          addresses[i], "-p", "5060", "-t", "u1", "-nostdin", "-key", "account",
                                          TEST_ACCOUNT, "-trace_err"}),
                                    rig.dir, "/dev/null", err));
        std::string table = "/proc/" + std::to_string(phones[i].pid) + (i == 0 ? "/net/udp6" : "/net/udp");
        ASSERT_TRUE(wait_for([&] { return !phones[i].running() || read_file(table).find(":13C4 ") != std::string::npos; })
                    && phones[i].running())
            << "the phone on " << addresses[i] << " did not start:\n" << read_file(err);
    }
    ASSERT_TRUE(start_feed_in(rig, a, "lo"));

    std::vector<std::string> expected;
    ASSERT_TRUE(wait_capturing(rig, &expected, [&](const std::string &caller) {
        return sipp_in(rig, a, "call_cancel", "::1", "[::1]:5060", caller);
    }));
    EXPECT_EQ(sipp_in(rig, a, "call_cancel", "::1", "[::1]:5060", "+4930111333", LONG_DISPLAY), 0);
    expected.push_back("030111333 -> 456");
    EXPECT_EQ(sipp_in(rig, a, "call_cancel", "127.0.0.1", "127.0.0.1:5060", "+4930111444", LONG_DISPLAY), 0);
    expected.push_back("030111444 -> 456");
    EXPECT_TRUE(rig.wait_calls(expected));
    EXPECT_TRUE(rig.feed.running());
    EXPECT_EQ(rig.stop_feed(), 0);
    EXPECT_EQ(rig.feed_log(), "");
}

// Sends each frame out of interface in ns, through a packet socket there;
// false, with a test failure, if that fails.
bool send_frames(const netns &ns, const std::string &interface, const std::vector<bytes> &frames)
{
    std::string path = "/proc/" + std::to_string(ns.pid()) + "/ns/net";
    std::fflush(nullptr);
    pid_t p = fork();
    if (p == 0) {
        int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) < 0)
            _exit(2);
        int fd = socket(AF_PACKET, SOCK_RAW, 0);
        struct sockaddr_ll to {};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
        to.sll_halen = 6;
        if (fd < 0 || to.sll_ifindex == 0)
            _exit(3);
        for (const bytes &f : frames)
            if (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to)
                != static_cast<ssize_t>(f.size()))
                _exit(4);
        _exit(0);
    }
    int status = -1;
    if (p < 0 || waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "cannot send frames on " << interface << " (status " << status << ")";
        return false;
    }
    return true;
}

// An INVITE from caller to the test's number, with a display name of this length.
std::string invite_from(const std::string &caller, std::size_t display_len = 8)
{
    static int calls = 0;
    std::string id = "vlan-" + std::to_string(getpid()) + "-" + std::to_string(++calls);
    return "INVITE sip:" + std::string(TEST_ACCOUNT) + "@192.0.2.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bK-" + id + "\r\n"
           "From: \"" + std::string(display_len, 'D') + "\" <sip:" + caller + "@192.0.2.2>;tag=f1\r\n"
           "To: <sip:" + TEST_DIALLED + "@192.0.2.1>\r\n"
           "Call-ID: " + id + "\r\n"
           "CSeq: 1 INVITE\r\n"
           "Content-Length: 0\r\n\r\n";
}

// The frames of one datagram to the MAC address mac, in VLAN 10 (with two
// tags, in customer VLAN 7 of service VLAN 10): in one frame, or in pieces
// of at most 1232 bytes (IPv6 in an MTU of 1280).
std::vector<bytes> tagged(const bytes &datagram, bool v6, const unsigned char mac[6], int tags = 1)
{
    std::vector<bytes> frames;
    if (!v6) {
        frames.push_back(tags == 2 ? qinq(ipv4(17, datagram)) : ethernet(ipv4(17, datagram), true));
    } else {
        static uint32_t id = 1;
        id++;
        for (std::size_t from = 0; from < datagram.size(); from += 1232) {
            bool more = from + 1232 < datagram.size();
            frames.push_back(ethernet(fragment(true, datagram, {from, more ? from + 1232 : 0, more}, id), true));
        }
    }
    for (bytes &f : frames) {
        std::copy(mac, mac + 6, f.begin());
        f[6] = 0x02, f[11] = 0x02;   // the sender's MAC address, locally administered
        f[15] = 10;                  // VLAN 10, the outer tag
    }
    return frames;
}

// A mirror port: frames tagged for VLAN 10 arrive on veth0 of a host that
// has no VLAN 10 of its own (this kernel may have no VLAN devices: the
// frames are sent whole from the other end of the pair, and the receiving
// kernel takes the outer tag off into the packet's metadata as it does for
// a VLAN-aware NIC). An IPv4 INVITE with one tag, one with two (802.1ad
// outside 802.1Q) and an IPv6 one with one tag, in fragments, each give a
// line wherever they are captured: on veth0 (Ethernet) and on "any" (Linux
// cooked) of the receiving host, where the filter meets the inner tag of
// the double-tagged frame still in its bytes behind the outer one in the
// metadata; and on veth1, the sender's own interface, and on "any" of the
// sender, where the frames leave with all their tags in their bytes.
TEST_F(captured_in_namespace, invites_in_tagged_and_double_tagged_frames_give_their_lines_on_both_hosts_on_the_interface_and_on_any)
{
    const unsigned char mac[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
    netns b;   // the other end of a veth pair
    std::string why;
    if (!b.start(rig.dir, &why))
        GTEST_SKIP() << why;
    std::string err = set_up(a, {{"link", "set", "lo", "up"},
                                 {"link", "add", "veth0", "address", "02:00:00:00:0a:01", "type", "veth", "peer",
                                  "name", "veth1", "netns", std::to_string(b.pid())},
                                 {"link", "set", "veth0", "up"}});
    if (err.empty())
        err = set_up(b, {{"link", "set", "veth1", "up"}});
    if (!err.empty())
        GTEST_SKIP() << "cannot make a veth pair (kernel option CONFIG_VETH): " << err;
    ASSERT_TRUE(rig.start_monitor());

    struct capture_point {
        const netns *ns;
        const char *interface;
        const char *tail;   // the callers' last digit
    };
    const capture_point points[] = {{&a, "any", "1"}, {&a, "veth0", "2"}, {&b, "veth1", "3"}, {&b, "any", "4"}};
    std::vector<std::string> expected;
    for (const capture_point &at : points) {
        SCOPED_TRACE(std::string(at.interface) + (at.ns == &a ? " of the receiver" : " of the sender"));
        const std::string tail = at.tail;
        ASSERT_TRUE(start_feed_in(rig, *at.ns, at.interface));
        ASSERT_TRUE(wait_capturing(rig, &expected, [&](const std::string &caller) {
            return send_frames(b, "veth1", tagged(udp(invite_from(caller)), false, mac)) ? 0 : 1;
        }));
        ASSERT_TRUE(send_frames(b, "veth1", tagged(udp(invite_from("+4930111" + tail)), false, mac)));
        expected.push_back("030111" + tail + " -> 456");
        ASSERT_TRUE(send_frames(b, "veth1", tagged(udp(invite_from("+4930333" + tail)), false, mac, 2)));
        expected.push_back("030333" + tail + " -> 456");
        std::vector<bytes> pieces = tagged(udp(invite_from("+4930222" + tail, 3000)), true, mac);
        EXPECT_EQ(pieces.size(), 3u);
        ASSERT_TRUE(send_frames(b, "veth1", pieces));
        expected.push_back("030222" + tail + " -> 456");
        EXPECT_TRUE(rig.wait_calls(expected));
        EXPECT_EQ(rig.stop_feed(), 0);
        EXPECT_EQ(rig.feed_log(), "");
        expected = rig.reported_calls();
    }
}

}   // namespace
