// network_e2e_test.cpp - registered mode on an ordinary host: a network
// namespace with a non-loopback address and a default route, the PBX in
// another, its name in /etc/hosts only, and ringwatch-sip started from the
// shipped example as it is (no listen line) in a private mount namespace
// that gives it its /etc and /run.

#include "netns_sip.h"

#include <string>
#include <vector>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *DNSMASQ = "/usr/sbin/dnsmasq";
const std::string EXAMPLE = std::string(RINGWATCH_SIP_TESTS_DIR) + "/../../packaging/ringwatch-sip.conf.example";

#define REQUIRE_NETWORK()                                                           \
    do {                                                                            \
        REQUIRE_NETNS(netns_missing());                                             \
        if (access(DNSMASQ, X_OK) != 0)                                             \
            GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)"; \
    } while (0)

class network : public daemon_test, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override { REQUIRE_NETWORK(); }
};

class network_dns : public daemon_test {
protected:
    void SetUp() override { REQUIRE_NETWORK(); }
};

// ringwatch-sip in the host's namespace with /etc from the example (and
// extra lines; a line "registrar" replaces the example's), the password, a
// hosts file naming the PBX and /etc/resolv.conf a link to <dir>/resolv.conf
// naming the LAN's name server; /run/ringwatch/kmsg.fifo is the monitor's FIFO.
bool start_shipped(sip_rig &rig, const netns_pair &ns, const std::string &extra)
{
    std::string config = read_file(EXAMPLE);
    if (extra.rfind("registrar ", 0) == 0) {
        std::size_t at = config.find("\nregistrar "), end = config.find('\n', at + 1);
        config.erase(at + 1, end - at);
    }
    std::string etc = rig.dir + "/etc-upper", work = rig.dir + "/etc-work";
    make_dir(etc);
    make_dir(work);
    if (!write_file(etc + "/ringwatch-sip.conf", config + extra)
        || !write_file(etc + "/ringwatch-sip.secret", std::string(TEST_PASSWORD) + "\n")
        || chmod((etc + "/ringwatch-sip.secret").c_str(), 0640) != 0
        || !write_file(etc + "/hosts", "127.0.0.1 localhost\n" + std::string(NETNS_REGISTRAR) + " pbx.home.arpa\n")
        || (!file_exists(rig.dir + "/resolv.conf")
            && !write_file(rig.dir + "/resolv.conf", "nameserver " + std::string(NETNS_REGISTRAR) + "\n"))
        || symlink((rig.dir + "/resolv.conf").c_str(), (etc + "/resolv.conf").c_str()) != 0) {
        ADD_FAILURE() << "cannot write the host's /etc in " << etc;
        return false;
    }
    std::string script = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + etc + ",workdir=" + work
                       + " /etc && mount -t tmpfs tmpfs /run && mkdir /run/ringwatch && ln -s "
                       + rig.monitor.fifo + " /run/ringwatch/kmsg.fifo && exec " RINGWATCH_SIP_BIN;
    std::vector<std::string> argv = ns.host_side();
    argv.insert(argv.end(), {"/usr/bin/unshare", "-m", "/bin/sh", "-ec", script});
    return rig.feed.start(argv, rig.dir, rig.dir + "/ringwatch-sip.out", rig.dir + "/ringwatch-sip.err");
}

// The LAN's name server (dnsmasq on the registrar's side), which knows
// none of the names asked here: the name is the hosts file's only.
bool start_name_server(child_process &dns, const netns_pair &ns, const std::string &dir,
                       const std::string &address = NETNS_REGISTRAR, const std::vector<std::string> &records = {})
{
    std::vector<std::string> argv = ns.registrar_side();
    std::string pid = dir + "/dnsmasq-" + address + ".pid";
    argv.insert(argv.end(), {DNSMASQ, "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                             "--bind-interfaces", "--listen-address=" + address, "--pid-file=" + pid,
                             "--log-facility=-", "--log-queries"});
    argv.insert(argv.end(), records.begin(), records.end());
    if (!dns.start(argv, dir, dir + "/dnsmasq.out", dir + "/dnsmasq.err"))
        return false;
    return wait_for([&] { return !dns.running() || file_exists(pid); }) && dns.running();
}

TEST_P(network, the_shipped_example_registers_by_the_hosts_file_and_takes_calls)
{
    netns_pair ns;
    ASSERT_TRUE(ns.ok) << ns.why;
    sip_rig rig;
    rig_on_registrar_side(rig, ns, NETNS_REGISTRAR, 5060);
    rig.kamailio_account = "45";
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio(1, 4));   // a refresh every 2 s
    child_process dns;
    ASSERT_TRUE(start_name_server(dns, ns, rig.dir));
    ASSERT_TRUE(start_shipped(rig, ns, GetParam()));
    ASSERT_TRUE(wait_for([&] { return rig.has_contact_at(NETNS_HOST) || !rig.feed.running(); }, 20000)
                && rig.feed.running())
        << rig.feed_log();
    EXPECT_EQ(rig.feed_log(), "ringwatch-sip: registered with sip:pbx.home.arpa\n");
    std::string pbx = std::string(NETNS_REGISTRAR) + ":5060";
    EXPECT_EQ(rig.sipp("call_cancel", {{"from_user", "030111222"}, {"to_user", "45"}}, {}, pbx), 0);
    EXPECT_TRUE(rig.wait_calls({"030111222 -> 45"}));
    if (std::string(GetParam()).empty()) {
        // A new address (a new lease): the registration follows it.
        ASSERT_EQ(ns.on_host("ip addr del 192.0.2.2/24 dev rw1; ip addr add 192.0.2.3/24 dev rw1; "
                             "ip route add default via 192.0.2.1"),
                  0)
            << ns.why;
        EXPECT_TRUE(wait_for([&] { return rig.has_contact_at("192.0.2.3"); }, 20000)) << rig.feed_log();
        EXPECT_EQ(rig.sipp("call_cancel", {{"from_user", "030333444"}, {"to_user", "45"}}, {}, pbx), 0);
        EXPECT_TRUE(rig.wait_calls({"030111222 -> 45", "030333444 -> 45"}));
    }
    EXPECT_EQ(rig.stop_feed(), 0);
}

// A registrar found by its SRV record only (on a port the A record would
// not give), once resolv.conf names the name server that has it: read again
// at the next attempt, without a restart.
TEST_F(network_dns, an_srv_record_of_a_name_server_named_later_in_resolv_conf_is_used)
{
    netns_pair ns;
    ASSERT_TRUE(ns.ok) << ns.why;
    sip_rig rig;
    rig_on_registrar_side(rig, ns, NETNS_REGISTRAR, 5070);
    rig.kamailio_account = "45";
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio());
    ASSERT_EQ(run_program([&] {
                  std::vector<std::string> a = ns.registrar_side();
                  a.insert(a.end(), {"/usr/sbin/ip", "addr", "add", "192.0.2.4/24", "dev", "rw0"});
                  return a;
              }(), rig.dir).status,
              0);
    child_process empty_dns, lan_dns;
    ASSERT_TRUE(start_name_server(empty_dns, ns, rig.dir));
    ASSERT_TRUE(start_name_server(lan_dns, ns, rig.dir, "192.0.2.4",
                                  {"--srv-host=_sip._udp.pbx2.home.arpa,kam.home.arpa,5070",
                                   "--host-record=kam.home.arpa,192.0.2.1"}));
    ASSERT_TRUE(start_shipped(rig, ns, "registrar sip:pbx2.home.arpa\nlisten 192.0.2.2:0\n"));
    ASSERT_TRUE(wait_for([&] { return rig.feed_log().find("failed") != std::string::npos || !rig.feed.running(); },
                         20000))
        << rig.feed_log();
    ASSERT_TRUE(write_file(rig.dir + "/resolv.conf.new", "nameserver 192.0.2.4\n")
                && rename((rig.dir + "/resolv.conf.new").c_str(), (rig.dir + "/resolv.conf").c_str()) == 0);
    EXPECT_TRUE(wait_for([&] { return rig.has_contact_at(NETNS_HOST); }, 20000)) << rig.feed_log();
    EXPECT_NE(rig.feed_log().find("registered with sip:pbx2.home.arpa"), std::string::npos) << rig.feed_log();
}

// Adds addresses to the registrar's side of ns (its LAN: 192.0.2.X/24).
bool add_addresses(const netns_pair &ns, const std::string &dir, const std::vector<std::string> &addresses)
{
    for (const std::string &a : addresses) {
        std::vector<std::string> argv = ns.registrar_side();
        argv.insert(argv.end(), {"/usr/sbin/ip", "addr", "add", a + "/24", "dev", "rw0"});
        if (run_program(argv, dir).status != 0)
            return false;
    }
    return true;
}

// A provider's domain as providers publish it: NAPTR records for TCP and
// UDP, an SRV record for each on a port no A record would give, the target
// by its A record. Over UDP (the transport set) the UDP NAPTR's SRV is
// used; a changed A record is used at the next registration.
TEST_F(network_dns, naptr_and_srv_give_transport_and_port_and_a_new_address_is_used_at_the_next_registration)
{
    netns_pair ns;
    ASSERT_TRUE(ns.ok) << ns.why;
    sip_rig rig, moved;
    rig_on_registrar_side(rig, ns, NETNS_REGISTRAR, 5070);
    rig_on_registrar_side(moved, ns, "192.0.2.4", 5070);
    rig.kamailio_account = moved.kamailio_account = "45";
    ASSERT_TRUE(add_addresses(ns, rig.dir, {"192.0.2.4", "192.0.2.53"}));
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio(1, 4));   // a refresh every 2 s
    ASSERT_TRUE(moved.start_kamailio(1, 4));
    auto records = [](const std::string &kam) {
        return std::vector<std::string> {
            "--naptr-record=provider.home.arpa,10,10,S,SIP+D2T,,_sip._tcp.provider.home.arpa",
            "--naptr-record=provider.home.arpa,20,10,S,SIP+D2U,,_sip._udp.provider.home.arpa",
            "--srv-host=_sip._tcp.provider.home.arpa,kam.home.arpa,5071",
            "--srv-host=_sip._udp.provider.home.arpa,kam.home.arpa,5070",
            "--host-record=kam.home.arpa," + kam};
    };
    ASSERT_TRUE(write_file(rig.dir + "/resolv.conf", "nameserver 192.0.2.53\n"));
    child_process dns;
    ASSERT_TRUE(start_name_server(dns, ns, rig.dir, "192.0.2.53", records(NETNS_REGISTRAR)));
    ASSERT_TRUE(start_shipped(rig, ns, "registrar sip:provider.home.arpa\nlisten 192.0.2.2:0\n"));
    ASSERT_TRUE(wait_for([&] { return rig.has_contact_at(NETNS_HOST) || !rig.feed.running(); }, 20000)
                && rig.feed.running())
        << rig.feed_log() << read_file(rig.dir + "/dnsmasq.err");
    std::string queries = read_file(rig.dir + "/dnsmasq.err");
    EXPECT_NE(queries.find("query[NAPTR] provider.home.arpa"), std::string::npos) << queries;
    EXPECT_NE(queries.find("query[SRV] _sip._udp.provider.home.arpa"), std::string::npos) << queries;
    EXPECT_EQ(queries.find("query[SRV] _sip._tcp.provider.home.arpa"), std::string::npos) << queries;
    std::string pbx = std::string(NETNS_REGISTRAR) + ":5070";
    EXPECT_EQ(rig.sipp("call_cancel", {{"from_user", "030111222"}, {"to_user", "45"}}, {}, pbx), 0);
    EXPECT_TRUE(rig.wait_calls({"030111222 -> 45"}));

    // The provider moves its registrar: the next refresh finds it.
    dns.stop();
    ASSERT_TRUE(start_name_server(dns, ns, rig.dir, "192.0.2.53", records("192.0.2.4")));
    EXPECT_TRUE(wait_for([&] { return moved.has_contact_at(NETNS_HOST); }, 20000)) << rig.feed_log();
    EXPECT_EQ(moved.sipp("call_cancel", {{"from_user", "030333444"}, {"to_user", "45"}}, {}, "192.0.2.4:5070"), 0);
    EXPECT_TRUE(rig.wait_calls({"030111222 -> 45", "030333444 -> 45"})) << rig.feed_log();
}

// The first SRV target does not answer (nothing listens there): the
// REGISTER goes to the next one, which then takes the calls.
TEST_F(network_dns, when_the_first_srv_target_is_down_the_second_gets_the_registration)
{
    netns_pair ns;
    ASSERT_TRUE(ns.ok) << ns.why;
    sip_rig rig;
    rig_on_registrar_side(rig, ns, NETNS_REGISTRAR, 5070);
    rig.kamailio_account = "45";
    ASSERT_TRUE(add_addresses(ns, rig.dir, {"192.0.2.5", "192.0.2.53"}));
    // The connection attempts to the first target, counted where they arrive.
    std::vector<std::string> nft = ns.registrar_side();
    nft.insert(nft.end(), {"/bin/sh", "-ec",
                           "nft add table ip t; nft add counter ip t down; "
                           "nft add chain ip t in '{ type filter hook input priority 0; }'; "
                           "nft add rule ip t in ip daddr 192.0.2.5 tcp dport 5070 counter name down"});
    run_result made = run_program(nft, rig.dir);
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio());
    ASSERT_TRUE(write_file(rig.dir + "/resolv.conf", "nameserver 192.0.2.53\n"));
    child_process dns;
    ASSERT_TRUE(start_name_server(dns, ns, rig.dir, "192.0.2.53",
                                  {"--srv-host=_sip._tcp.provider.home.arpa,down.home.arpa,5070,10",
                                   "--srv-host=_sip._tcp.provider.home.arpa,kam.home.arpa,5070,20",
                                   "--host-record=down.home.arpa,192.0.2.5",
                                   "--host-record=kam.home.arpa,192.0.2.1"}));
    ASSERT_TRUE(start_shipped(rig, ns, "registrar sip:provider.home.arpa\nlisten 192.0.2.2:0\ntransport tcp\n"));
    ASSERT_TRUE(wait_for([&] { return rig.has_contact_at(NETNS_HOST) || !rig.feed.running(); }, 20000)
                && rig.feed.running())
        << rig.feed_log() << read_file(rig.dir + "/dnsmasq.err");
    EXPECT_EQ(rig.feed_log(), "ringwatch-sip: registered with sip:provider.home.arpa\n");
    std::vector<std::string> list = ns.registrar_side();
    list.insert(list.end(), {"/usr/sbin/nft", "list", "counter", "ip", "t", "down"});
    std::string counted = run_program(list, rig.dir).out;
    EXPECT_EQ(counted.find("packets 0 "), std::string::npos) << "the first target was tried first: " << counted;
    EXPECT_EQ(rig.sipp("call_cancel", {{"from_user", "030111222"}, {"to_user", "45"}}, {},
                       std::string(NETNS_REGISTRAR) + ":5070"),
              0);
    EXPECT_TRUE(rig.wait_calls({"030111222 -> 45"}));
}

INSTANTIATE_TEST_SUITE_P(listen, network, ::testing::Values("", "listen 192.0.2.2:0\n"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param).empty() ? "as_shipped" : "with_a_listen_address";
                         });

}   // namespace
