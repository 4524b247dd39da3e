// harness_sip.cpp - kamailio, sipp, ringwatch-sip and the monitor as child
// processes of an end-to-end test.

#include "harness_sip.h"

#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RINGWATCH_SIP_BIN
#error "RINGWATCH_SIP_BIN must name the built ringwatch-sip"
#endif
#ifndef RINGWATCH_SIP_TESTS_DIR
#error "RINGWATCH_SIP_TESTS_DIR must name sip/tests in the source tree"
#endif

namespace {

// Runs the peers of an end-to-end test and reads back what they did. sip_rig starts each program
// through child_process in the monitor's directory, keeps its error output there, and polls with
// wait_for until a listening port, a control socket or an open FIFO shows that it is up. Results
// are read from kamcmd's contact dump, from the log files and from the monitor's syslog datagrams.
// The usual order is monitor, kamailio, feed, then the sipp callers; the destructor takes them
// down in an order of its own.
constexpr const char *KAMAILIO = "/usr/sbin/kamailio";
constexpr const char *KAMCMD = "/usr/sbin/kamcmd";
constexpr const char *SIPP = "/usr/bin/sipp";

// The socket inodes listed in one of /proc/net/{tcp,udp,tcp6,udp6}.
std::set<std::string> socket_inodes(const std::string &table)
{
    std::set<std::string> inodes;
    // /proc/net shows the network namespace of the reading process, so only sockets of that
    // namespace can be matched.
    std::ifstream in("/proc/net/" + table);
    std::string line;
    // The first line holds the column headings and is dropped.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string field;
        // The inode is the tenth column, so the loop leaves it in field after its tenth read.
        for (int i = 0; i < 10 && f >> field; i++) {
        }
        if (!field.empty())
            inodes.insert(field);
    }
    return inodes;
}

}   // namespace

bool udp_bindable(int port)
{
    // The socket is closed again at once: the answer holds for the moment of the call and reserves
    // nothing.
    int fd = bind_any(SOCK_DGRAM, port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

std::string scenario_path(const std::string &name)
{
    return std::string(RINGWATCH_SIP_TESTS_DIR) + "/scenarios/" + name + ".xml";
}

int free_sip_port()
{
    // reserve_port gives a port and a descriptor that holds its reservation; the UDP check is
    // added here. When both pass, the descriptor is deliberately left open.
    for (int tries = 0; tries < 100; tries++) {
        int fd;
        std::string why;
        int port = reserve_port(&fd, &why);
        if (port == 0) {
            harness_failure(why);
            return 0;
        }
        if (udp_bindable(port))
            return port;   // the lock stays with the process
        // Gives back a port that UDP cannot use, so that up to 100 tries do not pile up
        // reservations and descriptors.
        close(fd);
    }
    harness_failure("no port free for both UDP and TCP");
    return 0;
}

std::string sip_peers_missing(bool capture)
{
    if (access(KAMAILIO, X_OK) != 0 || access(KAMCMD, X_OK) != 0)
        return "kamailio is not installed (Debian package kamailio)";
    if (access(SIPP, X_OK) != 0)
        return "sipp is not installed (Debian package sip-tester)";
    if (capture && geteuid() != 0)
        return "capturing on the loopback interface needs root";
    return std::string();
}

std::vector<std::string> inet_sockets(pid_t pid)
{
    // Raw sockets are looked up as well, and appear in the result as "raw" or "raw6".
    static const char *tables[] = {"tcp", "udp", "tcp6", "udp6", "raw", "raw6"};
    std::vector<std::string> found;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fd_dir.c_str());
    // A process that is gone, or whose descriptors may not be read, gives the same empty result as
    // one without sockets.
    if (!d)
        return found;
    std::set<std::string> held;
    while (dirent *e = readdir(d)) {
        char target[256];
        // readlink does not terminate what it writes, so one byte is kept free for the NUL set
        // below.
        ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        std::string t = target;
        // The link reads "socket:[12345]": 8 characters before the inode and one after. Its length
        // is 14, so substr(8, 5) yields "12345".
        if (t.rfind("socket:[", 0) == 0)
            held.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
    // Results come in table order with one entry for each socket, so a process with two UDP
    // sockets gives "udp" twice.
    for (const char *table : tables)
        for (const std::string &inode : socket_inodes(table))
            if (held.count(inode))
                found.push_back(table);
    return found;
}

// ---- udp_peer ----

udp_peer::udp_peer(const std::string &h) : host(h)
{
    // The port in the address stays 0, so bind lets the kernel pick one and getsockname reads it
    // back into the same structure. After a failure port remains 0, and the destructor closes the
    // descriptor if there is one.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (fd_ < 0 || inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1
        || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0
        || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        ADD_FAILURE() << "cannot bind a UDP socket on " << h << ": " << std::strerror(errno);
        return;
    }
    port = ntohs(a.sin_port);
    int on = 1;
    // receive() depends on this option for the arrival time it hands out.
    if (setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0)
        ADD_FAILURE() << "SO_TIMESTAMPNS: " << std::strerror(errno);
}

udp_peer::~udp_peer()
{
    if (fd_ >= 0)
        close(fd_);
}

bool udp_peer::send(const std::string &text, const std::string &to)
{
    // Every newline gains a carriage return, even one that already has it, so callers write plain
    // "\n" line ends.
    std::string wire;
    for (char c : text)
        wire += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::size_t colon = to.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(to.substr(colon + 1))));
    if (inet_pton(AF_INET, to.substr(0, colon).c_str(), &a.sin_addr) != 1)
        return false;
    return sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a)
           == static_cast<ssize_t>(wire.size());
}

std::string udp_peer::receive(int timeout_ms, double *arrived)
{
    // A timeout, a failed poll and a datagram without content all come back as an empty string.
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return std::string();
    char buf[65536];
    // Room for exactly one timestamp message, aligned so that the CMSG macros can read headers
    // from it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec iov = {buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &m, 0);
    if (n <= 0)
        return std::string();
    // Written only once a datagram has been read; after a timeout the caller's value is unchanged.
    if (arrived) {
        *arrived = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                // Copied rather than read through a cast pointer, since CMSG_DATA does not promise
                // the alignment of a timespec. As a double, seconds since the epoch keep a
                // resolution of about a quarter of a microsecond.
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                *arrived = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
            }
        if (*arrived == 0)
            ADD_FAILURE() << "a datagram without its arrival time";
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

// ---- sip_rig ----

sip_rig::sip_rig() : dir(monitor.dir), sip_port(free_sip_port()), fifo(monitor.fifo)
{
    // monitor is declared first in the class, so it is already built when dir and fifo are copied
    // from it. Keep that order. If no port was found, sip_port is 0 and start_kamailio refuses to
    // run.
    make_dir(dir + "/logs");
}

sip_rig::~sip_rig()
{
    // The feed goes first, so it no longer writes when the monitor that reads the FIFO is killed.
    // The holder goes last and keeps the FIFO open until then.
    stop_feed(SIGKILL);
    for (auto &p : phones_)
        p->stop(SIGKILL);
    stop_kamailio(SIGTERM);
    monitor.kill_daemon();
    stop_holder();
}

bool sip_rig::start_holder()
{
    // A second call is harmless, so a test may start the holder itself before start_monitor does.
    if (holder_.running())
        return true;
    // Started means that the holder has the FIFO open, not just that it runs. The condition also
    // ends when the process exits, so a crash does not use up the whole timeout; the last
    // running() then tells the two outcomes apart. The other start methods wait in the same way.
    return holder_.start({RINGWATCH_FIFO_BIN, monitor.fifo}, dir, dir + "/holder.out",
                         dir + "/holder.err")
        && wait_for([&] { return !holder_.running() || holds_open(holder_.pid, monitor.fifo); })
        && holder_.running();
}

void sip_rig::stop_holder()
{
    holder_.stop(SIGKILL);
}

bool sip_rig::start_monitor(const std::string &extra_config)
{
    // Opening a FIFO for reading blocks until there is a writer, so the holder must have it open
    // before the monitor is expected to serve its port.
    if (hold_fifo && !start_holder()) {
        ADD_FAILURE() << "the FIFO holder did not start";
        return false;
    }
    std::vector<std::string> args = {"-log-to-syslog"};
    for (const std::string &a : monitor.fifo_args())
        args.push_back(a);
    args.push_back(dir + "/logs");
    // extra_config is added behind a finished line, so it has to consist of complete lines itself.
    std::string config = std::string("exec ") + TEST_LOCAL + " * echo %p %m >> " + dir + "/commands\n"
                       + extra_config;
    if (!monitor.start(args, config))
        return false;
    if (!hold_fifo)
        return true;
    if (!monitor.wait_listening() || !monitor.running()) {
        ADD_FAILURE() << "the monitor does not serve its port:\n" << monitor.err();
        return false;
    }
    return true;
}

void sip_rig::stop_monitor()
{
    monitor.kill_daemon();
}

bool sip_rig::start_kamailio(int min_expires, int max_expires)
{
    if (sip_port == 0)
        return false;
    std::string ctl = dir + "/kamailio.ctl";
    // A control socket left by an earlier run would satisfy file_exists(ctl) below before the new
    // kamailio is ready.
    unlink(ctl.c_str());
    int port = kamailio_port ? kamailio_port : sip_port;
    std::string listen = kamailio_host + ":" + std::to_string(port);
    bool tls = !kamailio_tls_certificate.empty();
    // The port is looked for only while tls_port is 0, so a restart listens on the same one and
    // configurations that name it stay valid.
    if (tls && tls_port == 0 && (tls_port = free_sip_port()) == 0)
        return false;
    std::vector<std::string> argv = kamailio_wrapper;
    // The escaped quotes are part of the defined values: ACCOUNT is passed with quotes around it,
    // MIN_EXPIRES as a bare number. The wrapper's words go in front of all this, so it must be a
    // command that runs the rest.
    std::vector<std::string> args = {
        KAMAILIO, "-DD", "-E", "-f", std::string(RINGWATCH_SIP_TESTS_DIR) + "/kamailio.cfg",
        "-P", dir + "/kamailio.pid", "-w", dir,
        "-m", std::to_string(kamailio_shm_mb), "-M", std::to_string(kamailio_pkg_mb),
        "-A", "SIP_LISTEN_UDP=udp:" + listen, "-A", "SIP_LISTEN_TCP=tcp:" + listen,
        "-A", "CTL_SOCKET=\"unix:" + ctl + "\"",
        "-A", "ACCOUNT=\"" + kamailio_account + "\"",
        "-A", "PASSWORD=\"" + kamailio_password + "\"",
        "-A", "MIN_EXPIRES=" + std::to_string(min_expires),
        "-A", "MAX_EXPIRES=" + std::to_string(max_expires)};
    for (const std::string &d : kamailio_defines)
        args.insert(args.end(), {"-A", d});
    argv.insert(argv.end(), args.begin(), args.end());
    if (tls) {
        // The server and client sections share the same settings; only the server one names the
        // key and the certificate.
        std::string tls_cfg = dir + "/kamailio-tls.cfg";
        // No client certificate is asked for: the account's password is the credential.
        std::string both = "method = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n";
        if (!write_file(tls_cfg, "[server:default]\n" + both + "private_key = " + kamailio_tls_key
                                     + "\ncertificate = " + kamailio_tls_certificate + "\n\n[client:default]\n" + both)) {
            ADD_FAILURE() << "cannot write " << tls_cfg;
            return false;
        }
        argv.insert(argv.end(), {"-A", "WITH_TLS", "-A",
                                 "SIP_LISTEN_TLS=tls:" + kamailio_host + ":" + std::to_string(tls_port), "-A",
                                 "TLS_CONFIG=\"" + tls_cfg + "\""});
    }
    // With a wrapper kamailio may listen in another network namespace, where is_listening cannot
    // see its ports. The control socket is a path in the file system and stays visible, so it
    // alone decides then.
    bool elsewhere = !kamailio_wrapper.empty();
    kamailio_runs_++;
    if (!kamailio_.start(argv, dir, dir + "/kamailio.out", dir + "/kamailio.err", true))
        return false;
    // Without a wrapper the SIP port, with TLS also tls_port, and the control socket must all be
    // there.
    if (!wait_for([&] {
            return !kamailio_.running()
                   || ((elsewhere || (is_listening(port) && (!tls || is_listening(tls_port)))) && file_exists(ctl));
        }, SIP_WAIT_MS)
        || !kamailio_.running()) {
        ADD_FAILURE() << "kamailio did not start:\n" << kamailio_log();
        return false;
    }
    return true;
}

bool start_kamailio_proxy(child_process &proxy, const std::vector<std::string> &wrapper, const std::string &dir,
                          const std::string &listen)
{
    // All file names begin with "proxy", so the proxy can share a directory with a rig's kamailio.
    std::string ctl = dir + "/proxy.ctl";
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {KAMAILIO, "-DD", "-E", "-f", std::string(RINGWATCH_SIP_TESTS_DIR) + "/kamailio-proxy.cfg",
                             "-P", dir + "/proxy.pid", "-w", dir, "-m", "16", "-M", "4",
                             "-A", "SIP_LISTEN_UDP=udp:" + listen, "-A", "SIP_LISTEN_TCP=tcp:" + listen,
                             "-A", "CTL_SOCKET=\"unix:" + ctl + "\""});
    if (!proxy.start(argv, dir, dir + "/proxy.out", dir + "/proxy.err", true))
        return false;
    // Only the control socket is waited for, because listen may belong to another network
    // namespace.
    if (!wait_for([&] { return !proxy.running() || file_exists(ctl); }, SIP_WAIT_MS) || !proxy.running()) {
        ADD_FAILURE() << "the outbound proxy did not start:\n" << read_file(dir + "/proxy.err");
        return false;
    }
    return true;
}

void sip_rig::stop_kamailio(int sig)
{
    kamailio_.stop(sig);
}

std::string sip_rig::kamailio_log() const
{
    return read_file(dir + "/kamailio.err");
}

int sip_rig::kamailio_count(const std::string &what) const
{
    std::string log = kamailio_log();
    // The blank at the end makes what match as a whole word: "INVITE" does not count a line that
    // says "INVITED". The count covers the whole log, so a test interested in new lines compares
    // two counts.
    std::string needle = "rwtest: " + what + " ";
    int n = 0;
    for (std::size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1))
        n++;
    return n;
}

std::vector<std::string> sip_rig::contacts()
{
    std::vector<std::string> found;
    // An empty list therefore means either no contact or no running kamailio.
    if (!kamailio_.running())
        return found;
    run_result r = run_program({KAMCMD, "-s", "unix:" + dir + "/kamailio.ctl", "ul.dump"}, dir);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // Keeps all that follows the 9 characters of "Address: ", including any URI parameters.
        std::size_t at = line.find("Address: ");
        if (at != std::string::npos)
            found.push_back(line.substr(at + 9));
    }
    return found;
}

bool sip_rig::has_contact_at(const std::string &addr)
{
    for (const std::string &c : contacts())
        if (c.find("@" + addr + ":") != std::string::npos)
            return true;
    return false;
}

bool sip_rig::wait_registered(std::size_t n, int timeout_ms)
{
    // Each poll runs kamcmd anew. More than n contacts satisfy the wait too.
    return wait_for([&] { return contacts().size() >= n; }, timeout_ms);
}

bool sip_rig::start_registered(const std::string &extra)
{
    if (!start_monitor() || !start_kamailio() || !start_feed(registered_config(extra)))
        return false;
    // start_feed returns once the program is started; only a contact at kamailio shows that it has
    // registered.
    if (!wait_registered(1)) {
        harness_failure("ringwatch-sip did not register:\n" + feed_log());
        return false;
    }
    return true;
}

std::string sip_rig::contact_address()
{
    std::vector<std::string> c = contacts();
    if (c.empty())
        return std::string();
    std::size_t at = c[0].find('@');
    std::size_t start = at == std::string::npos ? c[0].find(':') + 1 : at + 1;
    std::size_t end = c[0].find_first_of(";>", start);
    return c[0].substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string sip_rig::registered_config(const std::string &extra) const
{
    std::string host = "127.0.0.1:" + std::to_string(sip_port);
    return "mode registered\n"
           "registrar sip:" + host + "\n"
           "account sip:" + TEST_ACCOUNT + "@127.0.0.1\n"
           "password-file " + dir + "/password\n"
           "transport udp\n"
           "listen 127.0.0.1:0\n"
           "expiry 60\n"
           "country-code 49\n"
           "number " + TEST_DIALLED + " " + TEST_LOCAL + "\n"
           "fifo " + fifo + "\n" + extra;
}

std::string sip_rig::captured_config(const std::string &extra) const
{
    return "mode captured\n"
           "interface lo\n"
           "ports " + std::to_string(sip_port) + "\n"
           "country-code 49\n"
           "number " + TEST_DIALLED + " " + TEST_LOCAL + "\n"
           "fifo " + fifo + "\n" + extra;
}

bool sip_rig::start_feed(const std::string &config, const std::string &password)
{
    std::string conf = dir + "/ringwatch-sip.conf";
    std::string pass = dir + "/password";
    // Both files are written anew at every start, so a restart picks up a changed configuration or
    // password. They must be complete before the program runs.
    if (!write_file(conf, config) || !write_file(pass, password + "\n") || chmod(pass.c_str(), 0600) < 0) {
        ADD_FAILURE() << "cannot write the configuration of ringwatch-sip in " << dir;
        return false;
    }
    std::vector<std::string> argv = feed_wrapper;
    argv.insert(argv.end(), {RINGWATCH_SIP_BIN, "-c", conf});
    return feed.start(argv, dir, dir + "/ringwatch-sip.out", dir + "/ringwatch-sip.err");
}

int sip_rig::stop_feed(int sig)
{
    return feed.stop(sig);
}

std::string sip_rig::feed_log() const
{
    return read_file(dir + "/ringwatch-sip.err");
}

bool sip_rig::start_sipp(child_process &p, const std::string &scenario, std::map<std::string, std::string> keys,
                         const std::vector<std::string> &extra, const std::string &target)
{
    std::map<std::string, std::string> defaults = {
        {"from_user", "030111222"}, {"from_display", "A Caller"}, {"to_user", TEST_DIALLED},
        {"account", TEST_ACCOUNT},  {"expires", "300"},           {"contact", "127.0.0.1:9"}};
    // emplace does not replace a key that exists, so the caller's values win and the defaults only
    // fill gaps.
    for (auto &d : defaults)
        keys.emplace(d.first, d.second);
    // The counter gives each run its own error file: sipp-1.err, sipp-2.err and so on.
    std::string base = dir + "/sipp-" + std::to_string(++sipp_runs_);
    std::vector<std::string> argv = sipp_wrapper;
    // "-m 1" ends sipp after one call, which is what sipp() waits for. Each run sends from a newly
    // reserved port, so calls can overlap.
    std::vector<std::string> args = {SIPP, target.empty() ? "127.0.0.1:" + std::to_string(sip_port) : target,
                                     "-sf", scenario_path(scenario), "-s", kamailio_account, "-i", "127.0.0.1",
                                     "-p", std::to_string(free_sip_port()), "-m", "1", "-nostdin",
                                     "-trace_err", "-trace_msg"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto &k : keys) {
        argv.push_back("-key");
        argv.push_back(k.first);
        argv.push_back(k.second);
    }
    // Extra arguments come last, after the defaults: the IPv6 test passes "-i ::1" here to take
    // the place of 127.0.0.1.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return p.start(argv, dir, "/dev/null", base + ".err");
}

int sip_rig::sipp(const std::string &scenario, std::map<std::string, std::string> keys,
                  const std::vector<std::string> &extra, const std::string &target, int timeout_ms)
{
    child_process p;
    if (!start_sipp(p, scenario, std::move(keys), extra, target))
        return -1;
    int status = p.wait_exit(timeout_ms);
    // A negative status means that sipp did not end in time. It is killed here and the negative
    // value returned, so a timeout, like a failed start, never looks like success.
    if (status < 0)
        p.stop(SIGKILL);
    return status;
}

int sip_rig::call(const std::map<std::string, std::string> &keys, const std::vector<std::string> &extra)
{
    return sipp("call_cancel", keys, extra);
}

bool sip_rig::start_phone_at(int port, const std::string &transport)
{
    return start_uas("phone", port, transport);
}

bool sip_rig::start_uas(const std::string &scenario, int port, const std::string &transport,
                        const std::vector<std::string> &extra)
{
    auto phone = std::make_unique<child_process>();
    // Numbered by the phones held so far, so the first one logs to phone-1.err.
    std::string base = dir + "/phone-" + std::to_string(phones_.size() + 1);
    std::vector<std::string> argv = {SIPP, "-sf", scenario_path(scenario), "-i", "127.0.0.1", "-p",
                                     std::to_string(port), "-t", transport, "-nostdin", "-key", "account",
                                     TEST_ACCOUNT, "-trace_err", "-trace_msg"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!phone->start(argv, dir, "/dev/null", base + ".err"))
        return false;
    // Stored before the wait, so that the destructor also stops a phone that never came up.
    phones_.push_back(std::move(phone));
    // For UDP the phone counts as up once its port can no longer be bound. The port must therefore
    // be free beforehand, or the wait would end at once.
    bool up = wait_for([&] {
        return !phones_.back()->running() || (transport == "t1" ? is_listening(port) : !udp_bindable(port));
    });
    if (!up || !phones_.back()->running()) {
        ADD_FAILURE() << "the phone did not start:\n" << read_file(base + ".err");
        return false;
    }
    return true;
}

child_process &sip_rig::last_uas()
{
    // Needs an earlier start_uas that launched its process, as back() on an empty vector is
    // undefined. The reference stays valid when more phones are added, because the vector holds
    // pointers.
    return *phones_.back();
}

bool sip_rig::start_phone()
{
    int port = free_sip_port();
    if (!start_phone_at(port))
        return false;
    // A second sipp registers on the phone's behalf from its own port and names the phone's port
    // as contact. The phone is already up, so a call sent there right after finds it. The
    // credentials are the test constants, so kamailio must be running with them.
    int status = sipp("register", {{"contact", "127.0.0.1:" + std::to_string(port)}},
                      {"-au", TEST_ACCOUNT, "-ap", TEST_PASSWORD});
    if (status != 0)
        ADD_FAILURE() << "the phone did not register (sipp status " << status << ")";
    return status == 0;
}

std::vector<std::string> sip_rig::reported_calls() const
{
    static const std::string prefix = "incoming call: ";
    // sizeof counts the terminating NUL: 19 characters and 1 make 20, the NUL standing in for the
    // blank after the stamp.
    constexpr std::size_t stamp_len = sizeof "YYYY/MM/DD HH:MM:SS";   // and its blank
    std::vector<std::string> calls;
    for (const std::string &datagram : monitor.syslog_lines()) {
        auto m = parse_syslog(datagram);
        if (!m || m->text.compare(0, prefix.size(), prefix) != 0)
            continue;
        // Skips 15 characters of prefix and 20 of stamp, leaving for example "030111222 -> 456".
        // The min keeps substr from throwing on a message shorter than 35 characters.
        std::string rest = m->text.substr(std::min(m->text.size(), prefix.size() + stamp_len));
        // Messages with this mark are left to reported_repeats().
        if (rest.find(" kernel: ") == std::string::npos)
            calls.push_back(rest);
    }
    return calls;
}

int sip_rig::reported_repeats() const
{
    int n = 0;
    for (const std::string &datagram : monitor.syslog_lines()) {
        auto m = parse_syslog(datagram);
        if (m && m->text.rfind("incoming call: ", 0) == 0 && m->text.find(" kernel: ") != std::string::npos)
            n++;
    }
    return n;
}

bool sip_rig::wait_calls(const std::vector<std::string> &expected, int timeout_ms)
{
    // The result is ignored on purpose: the comparison below decides, and after a timeout its
    // message shows what did arrive. With nothing expected there is no wait, so only the reports
    // made so far are checked.
    wait_for([&] { return reported_calls().size() >= expected.size(); }, timeout_ms);
    std::vector<std::string> got = reported_calls();
    if (got == expected)
        return true;
    std::string text;
    for (const std::string &c : got)
        text += "  " + c + "\n";
    ADD_FAILURE() << "the monitor reported " << got.size() << " calls, " << expected.size()
                  << " expected:\n" << text << "ringwatch-sip said:\n" << feed_log();
    return false;
}
