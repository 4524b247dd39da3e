// harness_sip.h - real SIP peers on loopback for the end-to-end tests of
// ringwatch-sip: our own kamailio (registrar and proxy, kamailio.cfg here),
// sipp callers and phones (scenarios/), ringwatch-sip with a configuration
// the test writes, and the real monitor reading the feed's FIFO.
//
// Every process is a child of the test, started in the test's directory and
// stopped by its pid (SIGTERM, then SIGKILL) at the end; each dies with the
// test process too. Ports are found free and reserved per test, for UDP
// and TCP, so tests run in parallel.
//
// A typical test:
//   sip_rig rig;
//   ASSERT_TRUE(rig.start_monitor());
//   ASSERT_TRUE(rig.start_kamailio());
//   ASSERT_TRUE(rig.start_feed(rig.registered_config()));
//   ASSERT_TRUE(rig.wait_registered(1));
//   EXPECT_EQ(rig.call({"from_user", "030111222"}), 0);
//   EXPECT_TRUE(rig.wait_calls({"030111222 -> 456"}));
#pragma once

#include "harness.h"

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

constexpr int SIP_WAIT_MS = 10000;   // default for the waits on SIP peers

// The test account at our kamailio, and the number the monitor knows it by.
constexpr const char *TEST_ACCOUNT = "4930123456";
constexpr const char *TEST_PASSWORD = "rw-test-secret";
constexpr const char *TEST_DIALLED = "+4930123456";   // the To header of every test call
constexpr const char *TEST_LOCAL = "456";

// A port free on loopback for both UDP and TCP, reserved for this process
// (like free_port); 0 with a test failure if there is none.
int free_sip_port();

// Whether a UDP socket can be bound to port on every address (no one holds it).
bool udp_bindable(int port);

// The path of sip/tests/scenarios/<name>.xml.
std::string scenario_path(const std::string &name);

// Why a peer cannot be used here (kamailio or sipp missing, no root for a
// capture); empty when every peer is there.
std::string sip_peers_missing(bool capture = false);

#define REQUIRE_SIP_PEERS(capture)                                        \
    do {                                                                  \
        REQUIRE_NAMESPACES();                                             \
        std::string why_ = sip_peers_missing(capture);                    \
        if (!why_.empty())                                                \
            GTEST_SKIP() << why_;                                         \
    } while (0)

// The inet (TCP, UDP; IPv4 and IPv6) sockets process pid holds: "udp", "tcp6"...
std::vector<std::string> inet_sockets(pid_t pid);

// A UDP socket of a peer on loopback that the test writes by hand (a
// stranger, a forger): bound to host (127.0.0.X) on a port of its own.
class udp_peer {
public:
    explicit udp_peer(const std::string &host);
    ~udp_peer();
    udp_peer(const udp_peer &) = delete;
    udp_peer &operator=(const udp_peer &) = delete;
    std::string host;
    int port = 0;
    // Sends text (every "\n" made "\r\n") to "host:port".
    bool send(const std::string &text, const std::string &to);
    // The next datagram, or empty after timeout_ms. With arrived, also when
    // the kernel received it (seconds of CLOCK_REALTIME), so that times
    // measured between datagrams do not depend on when the test read them.
    std::string receive(int timeout_ms = SIP_WAIT_MS, double *arrived = nullptr);

private:
    int fd_ = -1;
};

// A provider's outbound proxy (kamailio-proxy.cfg) on listen ("HOST:PORT",
// "[::1]:PORT"), started with wrapper (nsenter) in front, logging to
// <dir>/proxy.err; waits for its control socket.
[[nodiscard]] bool start_kamailio_proxy(child_process &proxy, const std::vector<std::string> &wrapper,
                                        const std::string &dir, const std::string &listen);

// Everything one end-to-end test runs, in one directory (the monitor's).
class sip_rig {
public:
    sip_rig();
    ~sip_rig();
    sip_rig(const sip_rig &) = delete;
    sip_rig &operator=(const sip_rig &) = delete;

    daemon_run monitor;      // first: its directory holds everything, removed last
    const std::string dir;   // monitor.dir
    const int sip_port;      // kamailio's, UDP and TCP on 127.0.0.1
    // The FIFO the configurations name: the monitor's own, or another rig's
    // for a second line (its kamailio, its feed) into the same monitor.
    std::string fifo;

    // The FIFO holder, as the shipped holder unit runs it, then the monitor
    // (-log-to-syslog -syslog-fifo FIFO -port P LOGDIR) with an exec rule
    // that appends "%p %m" to <dir>/commands for calls to TEST_LOCAL, and
    // the log directory <dir>/logs. Waits until it serves its port.
    // Without hold_fifo, no holder: the feed is the monitor's only writer,
    // and the monitor waits in its open() of the FIFO, before it serves its
    // port, until the feed opens it; start_monitor() then returns at once.
    [[nodiscard]] bool start_monitor(const std::string &extra_config = "");
    bool hold_fifo = true;
    void stop_monitor();     // SIGKILL (the holder stays)
    bool start_holder();     // done by start_monitor
    void stop_holder();

    // kamailio with the test account; min_expires is the shortest expiry it grants.
    // max_expires the longest, so that a registration can be made short.
    [[nodiscard]] bool start_kamailio(int min_expires = 1, int max_expires = 3600);
    // Set before start_kamailio: the password it wants, the account, its
    // address and port, and words in front of its command line (nsenter
    // into a network namespace: it is then waited for by its control socket).
    std::string kamailio_password = TEST_PASSWORD;
    std::string kamailio_account = TEST_ACCOUNT;
    std::string kamailio_host = "127.0.0.1";
    int kamailio_port = 0;   // 0: sip_port
    std::vector<std::string> kamailio_wrapper;
    // And its shared memory and each process's own (-m, -M, in MB), and
    // more "NAME=VALUE" definitions for kamailio.cfg (-A).
    int kamailio_shm_mb = 16;
    int kamailio_pkg_mb = 4;
    std::vector<std::string> kamailio_defines;   // e.g. WITH_NATHELPER for kamailio.cfg's #!ifdef
    // A certificate and its key (PEM files): kamailio listens for TLS too,
    // on tls_port (found free at its first start), with these.
    std::string kamailio_tls_certificate;
    std::string kamailio_tls_key;
    int tls_port = 0;
    void stop_kamailio(int sig = SIGTERM);   // SIGKILL: the main process and its children at once
    std::string kamailio_log() const;
    // Lines "rwtest: WHAT ..." kamailio has logged: "REGISTER", "registered", "challenge", "INVITE".
    int kamailio_count(const std::string &what) const;
    // The contacts registered for the test account (their addresses).
    std::vector<std::string> contacts();
    // Whether one of them is at addr.
    bool has_contact_at(const std::string &addr);
    bool wait_registered(std::size_t n, int timeout_ms = SIP_WAIT_MS);
    // "host:port" of the first registered contact (ringwatch-sip's own
    // address, for a caller that goes round the registrar); empty if none.
    std::string contact_address();

    // A registered-mode configuration for our kamailio: the test account,
    // the number table TEST_DIALLED -> TEST_LOCAL, country code 49; extra
    // lines appended.
    std::string registered_config(const std::string &extra = "") const;
    // A captured-mode configuration: loopback interface, kamailio's port.
    std::string captured_config(const std::string &extra = "") const;
    // Writes the configuration (and the password file, 0600, holding password)
    // and starts ringwatch-sip -c with it.
    [[nodiscard]] bool start_feed(const std::string &config, const std::string &password = TEST_PASSWORD);
    std::vector<std::string> feed_wrapper;   // words in front of ringwatch-sip's command line (nsenter)
    // start_monitor(), start_kamailio(), start_feed(registered_config(extra)),
    // then waits until ringwatch-sip is registered (a failure if not).
    [[nodiscard]] bool start_registered(const std::string &extra = "");
    int stop_feed(int sig = SIGTERM);
    std::string feed_log() const;   // ringwatch-sip's standard error
    child_process feed;

    // Runs sipp scenario scenarios/NAME.xml against kamailio (or target,
    // "host:port") to its end with these keys (every key the scenario
    // uses: from_user, from_display, to_user... defaults filled in) and
    // extra arguments. Returns sipp's exit status (0: every call succeeded).
    int sipp(const std::string &scenario, std::map<std::string, std::string> keys = {},
             const std::vector<std::string> &extra = {}, const std::string &target = "",
             int timeout_ms = SIP_WAIT_MS);
    // As sipp(), but only started, into p: calls placed while others run.
    [[nodiscard]] bool start_sipp(child_process &p, const std::string &scenario,
                                  std::map<std::string, std::string> keys = {},
                                  const std::vector<std::string> &extra = {}, const std::string &target = "");
    std::vector<std::string> sipp_wrapper;   // words in front of sipp's command line (nsenter)
    // One call and its CANCEL through kamailio from this caller.
    int call(const std::map<std::string, std::string> &keys, const std::vector<std::string> &extra = {});
    // A sipp phone registered for the test account, ringing until cancelled.
    [[nodiscard]] bool start_phone();
    // A sipp phone on this port and transport ("u1", "t1"), not registered.
    [[nodiscard]] bool start_phone_at(int port, const std::string &transport = "u1");
    // sipp playing scenarios/NAME.xml as the server side (a phone, a
    // registrar) on this port; last_uas() is the last one started.
    [[nodiscard]] bool start_uas(const std::string &scenario, int port, const std::string &transport = "u1",
                                 const std::vector<std::string> &extra = {});
    child_process &last_uas();

    // The calls the monitor reported as new, "CALLER -> CALLED", in order.
    std::vector<std::string> reported_calls() const;
    int reported_repeats() const;
    // Waits until the monitor has reported at least these calls and returns
    // true when they are exactly its reports so far, in this order.
    bool wait_calls(const std::vector<std::string> &expected, int timeout_ms = SIP_WAIT_MS);

private:
    child_process holder_;
    child_process kamailio_;
    std::vector<std::unique_ptr<child_process>> phones_;
    int sipp_runs_ = 0;
    int kamailio_runs_ = 0;
};
