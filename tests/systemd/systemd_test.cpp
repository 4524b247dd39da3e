// systemd_test.cpp - the Debian package as an administrator meets it: built
// from this tree, installed with apt into a Debian root booted with systemd
// as its init (container.h), and checked there against what the manual
// pages and the README promise: the units and their files, a kernel call
// through rsyslog to the call logs and the query port, rotation and
// restarts, the sandbox of the exec rules and the strict drop-in, the SIP
// feed and two lines of its template against kamailios in the container and
// across an upgrade, the units' exposure, the package's own autopkgtest, a
// reboot and the purge.
//
// One container serves every check, in the order written here: each leaves
// the system as the administrator would find it, and the last ones reboot
// it and purge the package.
#include "container.h"
#include "package_build.h"
#include "unit_exposure.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr int ARRIVE_MS = 20000;   // for a call to pass rsyslog and the monitor

// What the tests bring into the container, below /root/rwtest.
const std::string STAGE = "/root/rwtest";

// The SIP account at the container's kamailio (sip/tests/kamailio.cfg).
const std::string SIP_PORT = "5070";
const std::string SIP_ACCOUNT = "4930123456";
const std::string SIP_PASSWORD = "rw-test-secret";

// The administrator's rules: a log rule with a target, and for number 46
// three commands, writing where the sandbox lets them (/srv), where it does
// not (/etc) and into the log directory, which even the strict drop-in allows.
const char ADMIN_CONFIG[] = R"(log 45 alice
exec 46 * echo %p %m >>/srv/rwtest-allowed
exec 46 * echo %p %m >>/etc/rwtest-denied
exec 46 * echo %p %m >>/var/log/ringwatch/rwtest-own
)";

// Debian packages of the root besides the package's Depends: systemd as
// init, the logger and logrotate the package works with, the SIP peers, and
// an MQTT broker (Debian's own service: anonymous, on localhost) with its
// clients.
const std::vector<std::string> ROOT_PACKAGES = {"systemd",   "systemd-sysv", "dbus",      "rsyslog",
                                                "logrotate", "kamailio",     "sip-tester", "iproute2",
                                                "procps",    "mosquitto",    "mosquitto-clients"};

// The package names of a Depends field: the first of each alternative,
// without versions or architectures; "@" (autopkgtest's own package) left out.
std::vector<std::string> depends_names(const std::string &field)
{
    std::vector<std::string> names;
    std::istringstream items(field);
    for (std::string item; std::getline(items, item, ',');) {
        std::size_t start = item.find_first_not_of(" \n\t");
        if (start == std::string::npos)
            continue;
        std::size_t end = item.find_first_of(" |(:\n\t", start);
        std::string name = item.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!name.empty() && name[0] != '@')
            names.push_back(name);
    }
    return names;
}

// A control file's field (continuation lines joined), for each stanza that has it.
std::vector<std::string> control_fields(const std::string &text, const std::string &key)
{
    std::vector<std::string> values;
    std::istringstream lines(text);
    bool in = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (in)
                values.back() += " " + line.substr(1);
            continue;
        }
        in = line.compare(0, key.size() + 1, key + ":") == 0;
        if (in)
            values.push_back(line.substr(key.size() + 1));
    }
    return values;
}

// The package built once, and the container it is installed in.
struct rig {
    temp_dir dir;
    std::string tree;   // the source tree the package was built from
    std::string skip;
    std::string failure;   // why the container is not there to check
    std::string install;   // apt's output of the first install
    container box;
};
rig *the = nullptr;

// Builds the package, the root (once per build tree) with the package's
// Depends, boots it and installs the package with apt.
void set_up(rig &r)
{
    r.skip = container_unavailable();
    if (r.skip.empty())
        r.skip = missing_package_tools();
    if (!r.skip.empty())
        return;
    r.tree = r.dir / "src/ringwatch";
    command_result built = build_package(r.tree);
    const std::string deb = main_deb(r.dir / "src");
    if (built.status != 0 || deb.empty()) {
        r.failure = "dpkg-buildpackage in " + r.tree + "\n" + describe(built);
        return;
    }

    // The container has no network: what the package and its autopkgtest
    // depend on is in the root already.
    std::vector<std::string> packages = ROOT_PACKAGES;
    std::vector<std::string> depends = control_fields(read_text(r.tree + "/debian/tests/control"), "Depends");
    depends.push_back(run_command({"dpkg-deb", "-f", deb, "Depends"}).out);
    for (const std::string &field : depends) {
        std::vector<std::string> names = depends_names(field);
        packages.insert(packages.end(), names.begin(), names.end());
    }
    const std::string tar = build_dir() + "/systemd-root.tar";
    std::string log;
    if (!ensure_root(tar, packages, &log)) {
        r.failure = "mmdebstrap could not make " + tar + "\n" + log;
        return;
    }
    if (!r.box.boot(tar, build_dir() + "/systemd-run", &r.failure))
        return;

    const std::string stage = r.box.path(STAGE);
    fs::create_directories(stage);
    fs::copy_file(deb, stage + "/ringwatch.deb");
    fs::copy_file(r.tree + "/sip/tests/kamailio.cfg", stage + "/kamailio.cfg");
    fs::copy(r.tree + "/sip/tests/scenarios", stage + "/scenarios");
    fs::create_directories(stage + "/src/debian");
    fs::copy(r.tree + "/debian/tests", stage + "/src/debian/tests");
    if (!write_text(r.box.path("/etc/ringwatch.conf"), ADMIN_CONFIG)) {
        r.failure = "cannot write the container's /etc/ringwatch.conf";
        return;
    }
    command_result apt = r.box.sh("apt-get install -y -q " + STAGE + "/ringwatch.deb 2>&1", 300);
    r.install = apt.out;
    if (apt.status != 0)
        r.failure = "apt-get install of the package failed\n" + describe(apt);
}

class systemd_package : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        the = new rig;
        set_up(*the);
    }
    static void TearDownTestSuite()
    {
        delete the;
        the = nullptr;
    }
    void SetUp() override
    {
        if (!the->skip.empty())
            GTEST_SKIP() << the->skip;
        ASSERT_TRUE(the->failure.empty()) << the->failure;
    }

    const container &box() const { return the->box; }
    command_result sh(const std::string &script, int timeout_s = 120) const { return box().sh(script, timeout_s); }
    std::string out(const std::string &script) const { return sh(script).out; }

    // One kernel call line, written where the kernel's own messages come
    // in: nspawn's /proc/kmsg, a FIFO that rsyslog's imklog reads.
    command_result kernel_call(const std::string &caller, const std::string &called) const
    {
        return sh("printf '<6>isdn_net: call from " + caller + ",1,0 -> " + called + "\\n' >/proc/kmsg");
    }
    // Waits until file in the container holds a line with text.
    bool has_line(const std::string &file, const std::string &text, int timeout_ms = ARRIVE_MS) const
    {
        return box().wait_until("grep -qF -- '" + text + "' " + file, timeout_ms);
    }
    std::string state(const std::string &unit) const { return out("systemctl is-active " + unit); }
    std::string main_pid(const std::string &unit) const { return out("systemctl show -P MainPID " + unit); }
    // "MODE USER GROUP TYPE" of a path, as stat shows it.
    std::string mode_of(const std::string &path) const { return out("stat -c '%a %U %G %F' " + path); }
    // The unit's last messages.
    std::string journal(const std::string &unit) const
    {
        return out("journalctl -q --no-pager -o cat -n 30 -u " + unit);
    }
    // Waits until the unit's messages of this boot hold text: journald
    // takes them in on its own time, after the files the test looks at.
    bool logged(const std::string &unit, const std::string &text) const
    {
        return box().wait_until("journalctl -b -q --no-pager -o cat -u " + unit + " | grep -qF -- '" + text + "'",
                                ARRIVE_MS);
    }
    // The lines of file with text in them.
    std::string lines_with(const std::string &file, const std::string &text) const
    {
        return out("grep -F -- '" + text + "' " + file + " | cut -d' ' -f3-");
    }
    // Whether kamailio holds a contact for the account: the feed registered
    // and has not taken it back (it does when it stops).
    bool registered(const std::string &kamailio = "rwtest-kamailio", int timeout_ms = ARRIVE_MS) const
    {
        return box().wait_until("kamcmd -s unix:/run/" + kamailio + ".ctl ul.dump | grep -q 'Address: '", timeout_ms);
    }
    // kamailio (sip/tests/kamailio.cfg) for one account as unit NAME,
    // listening on 127.0.0.1:PORT, its control socket /run/NAME.ctl.
    bool start_kamailio(const std::string &name, const std::string &port, const std::string &account) const
    {
        command_result r = sh(
            "systemd-run -q --unit=" + name + " /usr/sbin/kamailio -DD -E -f " + STAGE + "/kamailio.cfg"
            " -P /run/" + name + ".pid -w /tmp -m 16 -M 4"
            " -A SIP_LISTEN_UDP=udp:127.0.0.1:" + port + " -A SIP_LISTEN_TCP=tcp:127.0.0.1:" + port +
            " -A 'CTL_SOCKET=\"unix:/run/" + name + ".ctl\"' -A 'ACCOUNT=\"" + account + "\"'"
            " -A 'PASSWORD=\"" + SIP_PASSWORD + "\"' -A MIN_EXPIRES=1 -A MAX_EXPIRES=3600");
        EXPECT_EQ(r.status, 0) << describe(r);
        bool up = r.status == 0 && box().wait_until("test -S /run/" + name + ".ctl", ARRIVE_MS);
        EXPECT_TRUE(up) << journal(name);
        return up;
    }
    // A feed's configuration for an account at the kamailio on port, its
    // number known to the monitor as local.
    static std::string feed_config(const std::string &port, const std::string &account, const std::string &secret,
                                   const std::string &local)
    {
        return "mode registered\n"
               "registrar sip:127.0.0.1:" + port + "\n"
               "account sip:" + account + "@127.0.0.1\n"
               "password-file " + secret + "\n"
               "transport udp\n"
               "listen 127.0.0.1:0\n"
               "expiry 3600\n"
               "country-code 49\n"
               "number +" + account + " " + local + "\n"
               "fifo /run/ringwatch/kmsg.fifo\n";
    }
    // One call through the kamailio on port to account, from caller, from sipp's local port.
    static std::string sipp_call(const std::string &port, const std::string &account, const std::string &caller,
                                 const std::string &local_port)
    {
        return "sipp 127.0.0.1:" + port + " -sf " + STAGE + "/scenarios/call_cancel.xml -s " + account +
               " -i 127.0.0.1 -p " + local_port + " -m 1 -nostdin -key from_user " + caller +
               " -key from_display Caller -key to_user +" + account + " >/dev/null";
    }
    bool reinstall() const
    {
        command_result r = sh("apt-get install -y -q --reinstall " + STAGE + "/ringwatch.deb 2>&1", 300);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out.find("not starting it"), std::string::npos) << r.out;
        return r.status == 0;
    }
};

TEST_F(systemd_package, apt_installs_it_and_starts_the_monitor_and_its_holder)
{
    EXPECT_EQ(the->install.find("not starting it"), std::string::npos) << the->install;
    EXPECT_EQ(the->install.find("rror"), std::string::npos) << the->install;
    EXPECT_EQ(state("ringwatch.service"), "active\n");
    EXPECT_EQ(state("ringwatch-fifo.service"), "active\n");
    EXPECT_EQ(out("systemctl is-enabled ringwatch.service"), "enabled\n");
    EXPECT_EQ(state("ringwatch-sip.service"), "inactive\n");
    EXPECT_EQ(mode_of("/run/ringwatch/kmsg.fifo"), "620 root ringwatch-sip fifo\n");
    EXPECT_EQ(mode_of("/var/log/ringwatch"), "750 root adm directory\n");
    // The machine's cgroups hold its own processes only: one outside its
    // PID namespace shows as pid 0, and systemd then fails to signal or
    // stop the unit it is in.
    EXPECT_EQ(out("find /sys/fs/cgroup -name cgroup.procs -exec grep -lx 0 {} +"), "");
}

TEST_F(systemd_package, a_kernel_call_reaches_the_call_logs_and_the_query_port_and_a_users_kern_message_does_not)
{
    ASSERT_EQ(kernel_call("301", "47").status, 0);
    ASSERT_TRUE(has_line("/var/log/ringwatch/ringwatch.log", " 0301 47")) << journal("ringwatch");
    EXPECT_EQ(mode_of("/var/log/ringwatch/ringwatch.log"), "640 root adm regular file\n");
    EXPECT_NE(out("ringwatch-query").find(" 0301 47\r\n"), std::string::npos);
    EXPECT_TRUE(logged("ringwatch", "incoming call: "));
    ASSERT_EQ(kernel_call("302", "45").status, 0);
    ASSERT_TRUE(has_line("/var/log/ringwatch/ringwatch-alice.log", " 0302 45"));
    EXPECT_EQ(mode_of("/var/log/ringwatch/ringwatch-alice.log"), "640 root adm regular file\n");

    // A user's message with facility kern, then, once rsyslog has written
    // it to /var/log/syslog (and so has passed it through the FIFO's rule,
    // which comes first), a kernel call behind it: once the second is in,
    // the first would have been too. The two come in through different
    // inputs, whose order rsyslog does not keep.
    ASSERT_EQ(sh("setpriv --reuid=nobody --regid=nogroup --clear-groups "
                 "logger -p kern.info 'isdn_net: call from 666,1,0 -> 47'").status, 0);
    ASSERT_TRUE(has_line("/var/log/syslog", "call from 666")) << "rsyslog did not see the user's message";
    ASSERT_EQ(kernel_call("303", "47").status, 0);
    ASSERT_TRUE(has_line("/var/log/ringwatch/ringwatch.log", " 0303 47"));
    EXPECT_EQ(lines_with("/var/log/ringwatch/ringwatch.log", " 0666 "), "");
}

TEST_F(systemd_package, rotation_and_an_rsyslog_restart_leave_the_monitor_and_its_target_files_alone)
{
    const std::string pid = main_pid("ringwatch");
    ASSERT_EQ(kernel_call("311", "45").status, 0);
    ASSERT_TRUE(has_line("/var/log/ringwatch/ringwatch-alice.log", " 0311 45"));

    // The weekly run, forced: rsyslog's own rotation sends it SIGHUP, and
    // it writes to the new files from then on.
    command_result r = sh("logrotate -f /etc/logrotate.conf");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(out("test -e /var/log/ringwatch/ringwatch.log.1.gz && echo rotated"), "rotated\n");
    ASSERT_EQ(sh("logger rwtest-after-rotation").status, 0);
    EXPECT_TRUE(has_line("/var/log/syslog", "rwtest-after-rotation")) << out("ls -l /var/log");
    ASSERT_EQ(kernel_call("312", "45").status, 0);
    EXPECT_TRUE(has_line("/var/log/ringwatch/ringwatch-alice.log", " 0312 45"));

    r = sh("systemctl restart rsyslog");
    EXPECT_EQ(r.status, 0) << describe(r);
    ASSERT_EQ(kernel_call("313", "45").status, 0);
    EXPECT_TRUE(has_line("/var/log/ringwatch/ringwatch-alice.log", " 0313 45"));

    EXPECT_EQ(main_pid("ringwatch"), pid);
    EXPECT_EQ(lines_with("/var/log/ringwatch/ringwatch-alice.log", " 031"), "0311 45\n0312 45\n0313 45\n");
}

TEST_F(systemd_package, calls_sent_while_the_monitor_restarts_arrive_once_in_order)
{
    const std::string pid = main_pid("ringwatch");
    command_result r = sh("systemctl restart ringwatch & "
                          "for n in 401 402 403 404 405; do "
                          "  printf '<6>isdn_net: call from %s,1,0 -> 47\\n' $n >/proc/kmsg; done; "
                          "wait; systemctl stop ringwatch; "
                          "for n in 406 407 408; do "
                          "  printf '<6>isdn_net: call from %s,1,0 -> 47\\n' $n >/proc/kmsg; done; "
                          "systemctl start ringwatch");
    EXPECT_EQ(r.status, 0) << describe(r);
    ASSERT_TRUE(has_line("/var/log/ringwatch/ringwatch.log", " 0408 47")) << journal("ringwatch");
    EXPECT_EQ(lines_with("/var/log/ringwatch/ringwatch.log", " 04"),
              "0401 47\n0402 47\n0403 47\n0404 47\n0405 47\n0406 47\n0407 47\n0408 47\n");
    EXPECT_NE(main_pid("ringwatch"), pid);
}

TEST_F(systemd_package, commands_write_where_the_sandbox_allows_and_not_into_etc)
{
    ASSERT_EQ(kernel_call("501", "46").status, 0);
    ASSERT_TRUE(has_line("/var/log/ringwatch/rwtest-own", "0501 46")) << journal("ringwatch");
    EXPECT_EQ(out("cat /srv/rwtest-allowed"), "0501 46\n");
    // ringwatch(8): what commands create is 0640, group adm; /etc is read-only.
    EXPECT_EQ(mode_of("/srv/rwtest-allowed"), "640 root adm regular file\n");
    EXPECT_EQ(mode_of("/etc/rwtest-denied"), "");
    EXPECT_TRUE(logged("ringwatch", "/etc/rwtest-denied: Read-only file system")) << journal("ringwatch");
}

// The strict drop-in, installed as ringwatch(8) says, from the examples.
TEST_F(systemd_package, the_strict_drop_in_starts_the_monitor_and_keeps_commands_to_the_log_directory)
{
    // However the checks end, the drop-in goes again and the monitor runs
    // as shipped, for the checks after this one.
    struct removal {
        ~removal()
        {
            command_result r = the->box.sh("rm -rf /etc/systemd/system/ringwatch.service.d && systemctl daemon-reload"
                                        " && systemctl reset-failed ringwatch && systemctl restart ringwatch");
            EXPECT_EQ(r.status, 0) << describe(r);
        }
    } drop_in_removed_at_the_end;
    command_result r = sh("mkdir -p /etc/systemd/system/ringwatch.service.d && "
                          "cp /usr/share/doc/ringwatch/examples/ringwatch-strict.conf "
                          "/etc/systemd/system/ringwatch.service.d/strict.conf && "
                          "systemctl daemon-reload && systemctl restart ringwatch");
    EXPECT_EQ(r.status, 0) << describe(r) << journal("ringwatch");
    EXPECT_EQ(state("ringwatch"), "active\n") << journal("ringwatch");
    // Once more from a stopped monitor, whose pid file systemd removed.
    r = sh("systemctl stop ringwatch && systemctl start ringwatch");
    EXPECT_EQ(r.status, 0) << describe(r) << journal("ringwatch");
    ASSERT_EQ(state("ringwatch"), "active\n") << journal("ringwatch");

    ASSERT_EQ(kernel_call("601", "46").status, 0);
    ASSERT_TRUE(has_line("/var/log/ringwatch/rwtest-own", "0601 46")) << journal("ringwatch");
    EXPECT_EQ(lines_with("/srv/rwtest-allowed", "0601"), "");
    EXPECT_EQ(mode_of("/etc/rwtest-denied"), "");
    EXPECT_TRUE(logged("ringwatch", "incoming call: "));

    std::string score = out("systemd-analyze security --no-pager ringwatch.service | "
                            "sed -n 's/^.*Overall exposure level for ringwatch.service: \\([0-9.]*\\).*/\\1/p'");
    ASSERT_NE(score, "") << out("systemd-analyze security --no-pager ringwatch.service");
    EXPECT_LE(std::strtod(score.c_str(), nullptr), STRICT_MONITOR_EXPOSURE_MOST) << score;

}

// The live units rate as their files do offline, within the same bounds.
TEST_F(systemd_package, the_running_units_are_as_exposed_as_their_files)
{
    const struct {
        const char *unit;
        double most;
    } units[] = {{"ringwatch.service", MONITOR_EXPOSURE_MOST}, {"ringwatch-fifo.service", HOLDER_EXPOSURE_MOST}};
    for (const auto &u : units) {
        const std::string unit = u.unit;
        const std::string pick = " | sed -n 's/^.*Overall exposure level for " + unit + ": \\([0-9.]*\\).*/\\1/p'";
        const std::string live = out("systemd-analyze security --no-pager " + unit + pick);
        const std::string offline =
            out("systemd-analyze security --offline=true --no-pager /usr/lib/systemd/system/" + unit + pick);
        ASSERT_NE(live, "") << unit;
        EXPECT_EQ(live, offline) << unit;
        EXPECT_LE(std::strtod(live.c_str(), nullptr), u.most) << unit;
    }
}

TEST_F(systemd_package, the_sip_feed_registers_reports_a_call_and_runs_on_after_an_upgrade_as_it_ran_before)
{
    ASSERT_TRUE(start_kamailio("rwtest-kamailio", SIP_PORT, SIP_ACCOUNT));

    // As the README sets it up.
    ASSERT_TRUE(write_text(box().path("/etc/ringwatch-sip.conf"),
                           feed_config(SIP_PORT, SIP_ACCOUNT, "/etc/ringwatch-sip.secret", "456")));
    command_result r = sh("install -m 0640 -g ringwatch-sip /dev/null /etc/ringwatch-sip.secret && "
                          "echo " + SIP_PASSWORD + " >/etc/ringwatch-sip.secret && "
                          "ringwatch-sip -check && systemctl enable -q --now ringwatch-sip");
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_TRUE(registered()) << journal("ringwatch-sip") << journal("rwtest-kamailio");

    r = sh(sipp_call(SIP_PORT, SIP_ACCOUNT, "030111222", "5090"), 60);
    EXPECT_EQ(r.status, 0) << describe(r) << journal("rwtest-kamailio");
    EXPECT_TRUE(has_line("/var/log/ringwatch/ringwatch.log", " 030111222 456")) << journal("ringwatch-sip");
    EXPECT_TRUE(logged("ringwatch", " 030111222 -> 456"));

    // The upgrade path: a running feed runs again and registers anew...
    const std::string feed_pid = main_pid("ringwatch-sip");
    ASSERT_TRUE(reinstall());
    EXPECT_EQ(state("ringwatch-sip"), "active\n") << journal("ringwatch-sip");
    EXPECT_NE(main_pid("ringwatch-sip"), feed_pid);
    EXPECT_TRUE(registered()) << journal("ringwatch-sip");
    EXPECT_EQ(state("ringwatch"), "active\n");
    EXPECT_EQ(state("ringwatch-fifo"), "active\n");

    // ...and a stopped one stays stopped.
    ASSERT_EQ(sh("systemctl stop ringwatch-sip").status, 0);
    ASSERT_TRUE(reinstall());
    EXPECT_EQ(state("ringwatch-sip"), "inactive\n");
    EXPECT_EQ(state("ringwatch"), "active\n");
    ASSERT_EQ(sh("systemctl start ringwatch-sip").status, 0);
}

// Two lines as the README sets them up, ringwatch-sip@home and
// ringwatch-sip@work, each at a kamailio of its own with its own
// configuration, password file and number, beside the plain feed.
TEST_F(systemd_package, two_lines_register_report_their_calls_and_run_on_after_an_upgrade_as_they_ran_before)
{
    const struct {
        std::string name, port, account, local, caller, sipp_port;
    } lines[] = {{"home", "5071", "4930111000", "451", "030222001", "5091"},
                 {"work", "5072", "4940222000", "452", "040333002", "5092"}};
    std::string calls, waits = "true";
    for (const auto &l : lines) {
        ASSERT_TRUE(start_kamailio("rwtest-kamailio-" + l.name, l.port, l.account));
        const std::string secret = "/etc/ringwatch-sip/" + l.name + ".secret";
        fs::create_directories(box().path("/etc/ringwatch-sip"));
        ASSERT_TRUE(write_text(box().path("/etc/ringwatch-sip/" + l.name + ".conf"),
                               feed_config(l.port, l.account, secret, l.local)));
        command_result r = sh("install -m 0640 -g ringwatch-sip /dev/null " + secret + " && echo " + SIP_PASSWORD +
                              " >" + secret + " && ringwatch-sip -line " + l.name + " -check");
        ASSERT_EQ(r.status, 0) << describe(r);
        calls += sipp_call(l.port, l.account, l.caller, l.sipp_port) + " & p" + l.name + "=$!; ";
        waits += " && wait $p" + l.name;
    }
    command_result r = sh("systemctl enable -q --now ringwatch-sip@home ringwatch-sip@work");
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const auto &l : lines) {
        ASSERT_TRUE(registered("rwtest-kamailio-" + l.name)) << journal("ringwatch-sip@" + l.name);
        EXPECT_TRUE(box().wait_until("journalctl -q -o cat SYSLOG_IDENTIFIER=ringwatch-sip@" + l.name +
                                         " | grep -q 'registered with'", ARRIVE_MS))
            << journal("ringwatch-sip@" + l.name);
    }

    // A call to each line at once: each with its own line's number.
    r = sh(calls + waits, 60);
    EXPECT_EQ(r.status, 0) << describe(r);
    for (const auto &l : lines)
        EXPECT_TRUE(has_line("/var/log/ringwatch/ringwatch.log", " " + l.caller + " " + l.local))
            << journal("ringwatch-sip@" + l.name);

    // The upgrade path: running lines run again and register anew...
    const std::string home_pid = main_pid("ringwatch-sip@home");
    const std::string work_pid = main_pid("ringwatch-sip@work");
    ASSERT_TRUE(reinstall());
    for (const auto &l : lines) {
        EXPECT_EQ(state("ringwatch-sip@" + l.name), "active\n") << journal("ringwatch-sip@" + l.name);
        EXPECT_TRUE(registered("rwtest-kamailio-" + l.name)) << journal("ringwatch-sip@" + l.name);
    }
    EXPECT_NE(main_pid("ringwatch-sip@home"), home_pid);
    EXPECT_NE(main_pid("ringwatch-sip@work"), work_pid);

    // ...and a stopped one stays stopped while the other restarts.
    ASSERT_EQ(sh("systemctl stop ringwatch-sip@work").status, 0);
    const std::string restarted_pid = main_pid("ringwatch-sip@home");
    ASSERT_TRUE(reinstall());
    EXPECT_EQ(state("ringwatch-sip@work"), "inactive\n");
    EXPECT_EQ(state("ringwatch-sip@home"), "active\n");
    EXPECT_NE(main_pid("ringwatch-sip@home"), restarted_pid);
    ASSERT_EQ(sh("systemctl start ringwatch-sip@work").status, 0);
}

// debian/tests/control, each test run as autopkgtest runs it on the
// installed package: from the root of the source tree (here its debian/tests
// alone), with an empty directory of its own in AUTOPKGTEST_TMP.
// ringwatch-mqtt as the README sets it up with a broker on the same host:
// the shipped settings, the exec rule, the unit enabled by the
// administrator; the monitor in its strict sandbox (PrivateUsers) still
// hands its calls over, a local user cannot, and an upgrade restarts the
// running publisher.
TEST_F(systemd_package, the_mqtt_publisher_gets_the_strict_monitors_calls_to_the_broker_and_a_strangers_not)
{
    struct removal {
        ~removal()
        {
            command_result r = the->box.sh(
                "systemctl disable -q --now ringwatch-mqtt; systemctl stop rwtest-sub; "
                "sed -i '/ringwatch-mqtt -call/d' /etc/ringwatch.conf && "
                "rm -rf /etc/systemd/system/ringwatch.service.d && systemctl daemon-reload && "
                "systemctl reset-failed ringwatch && systemctl restart ringwatch");
            EXPECT_EQ(r.status, 0) << describe(r);
        }
    } put_back_at_the_end;
    EXPECT_EQ(mode_of("/etc/ringwatch-mqtt.conf"), "640 root ringwatch-mqtt regular file\n");
    EXPECT_EQ(state("ringwatch-mqtt"), "inactive\n");
    ASSERT_TRUE(box().wait_until("systemctl is-active -q mosquitto", ARRIVE_MS)) << journal("mosquitto");
    // The name the shipped settings use, as an installed system's /etc/hosts
    // has it (mmdebstrap writes none).
    command_result r = sh("grep -qw localhost /etc/hosts 2>/dev/null || echo '127.0.0.1 localhost' >>/etc/hosts");
    ASSERT_EQ(r.status, 0) << describe(r);
    r = sh("systemd-run -q --unit=rwtest-sub sh -c "
                          "'exec mosquitto_sub -h localhost -v -t \"ringwatch/#\" -t \"homeassistant/#\" "
                          "-t rwtest/ping >" + STAGE + "/mqtt.log'");
    ASSERT_EQ(r.status, 0) << describe(r);
    // the subscriber is there once it hears a ping
    ASSERT_TRUE(box().wait_until("mosquitto_pub -h localhost -t rwtest/ping -m ping && grep -q '^rwtest/ping ping' " +
                                     STAGE + "/mqtt.log",
                                 ARRIVE_MS))
        << journal("rwtest-sub") << journal("mosquitto");

    r = sh("setpriv --reuid=ringwatch-mqtt --regid=ringwatch-mqtt --init-groups ringwatch-mqtt -check && "
           "systemctl enable -q --now ringwatch-mqtt");
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_TRUE(logged("ringwatch-mqtt", "connected to the broker localhost:1883 (0 queued calls to send)"))
        << journal("ringwatch-mqtt");
    EXPECT_EQ(mode_of("/run/ringwatch-mqtt/calls"), "666 ringwatch-mqtt ringwatch-mqtt socket\n");
    EXPECT_TRUE(has_line(STAGE + "/mqtt.log", "homeassistant/event/")) << out("cat " + STAGE + "/mqtt.log");

    r = sh("echo 'exec 48 * /usr/sbin/ringwatch-mqtt -call %p %m %d %t' >>/etc/ringwatch.conf && "
           "mkdir -p /etc/systemd/system/ringwatch.service.d && "
           "cp /usr/share/doc/ringwatch/examples/ringwatch-strict.conf "
           "/etc/systemd/system/ringwatch.service.d/strict.conf && "
           "systemctl daemon-reload && systemctl restart ringwatch");
    ASSERT_EQ(r.status, 0) << describe(r) << journal("ringwatch");
    ASSERT_EQ(kernel_call("801", "48").status, 0);
    EXPECT_TRUE(has_line(STAGE + "/mqtt.log", "/call {\"event_type\":\"incoming_call\",\"caller\":\"0801\",\"called\":\"48\""))
        << out("cat " + STAGE + "/mqtt.log") << journal("ringwatch") << journal("ringwatch-mqtt");

    // A local user's fake call is refused and never reaches the broker.
    r = sh("setpriv --reuid=nobody --regid=nogroup --clear-groups "
           "ringwatch-mqtt -call 0666 48 2027/01/02 10:00:00");
    EXPECT_TRUE(logged("ringwatch-mqtt", "refused a call from uid 65534")) << journal("ringwatch-mqtt");
    ASSERT_EQ(kernel_call("802", "48").status, 0);
    EXPECT_TRUE(has_line(STAGE + "/mqtt.log", "\"caller\":\"0802\""));
    EXPECT_EQ(lines_with(STAGE + "/mqtt.log", "\"caller\":\"0666\""), "");

    const std::string pick = " | sed -n 's/^.*Overall exposure level for ringwatch-mqtt.service: \\([0-9.]*\\).*/\\1/p'";
    const std::string score = out("systemd-analyze security --no-pager ringwatch-mqtt.service" + pick);
    ASSERT_NE(score, "");
    EXPECT_LE(std::strtod(score.c_str(), nullptr), PUBLISHER_EXPOSURE_MOST) << score;

    const std::string pid = main_pid("ringwatch-mqtt");
    ASSERT_TRUE(reinstall());
    EXPECT_EQ(state("ringwatch-mqtt"), "active\n") << journal("ringwatch-mqtt");
    EXPECT_NE(main_pid("ringwatch-mqtt"), pid);
    EXPECT_EQ(mode_of("/etc/ringwatch-mqtt.conf"), "640 root ringwatch-mqtt regular file\n");
}

TEST_F(systemd_package, the_packages_autopkgtest_passes)
{
    const std::string control = read_text(the->tree + "/debian/tests/control");
    std::vector<std::string> tests;
    for (const std::string &field : control_fields(control, "Tests")) {
        std::istringstream names(field);
        for (std::string name; names >> name;)
            tests.push_back(name);
    }
    ASSERT_FALSE(tests.empty()) << control;
    for (const std::string &name : tests) {
        command_result r = sh("cd " + STAGE + "/src && export AUTOPKGTEST_TMP=$(mktemp -d) && "
                              "debian/tests/" + name + "; s=$?; rm -rf $AUTOPKGTEST_TMP; exit $s");
        EXPECT_EQ(r.status, 0) << name << "\n" << describe(r);
        // Unless allow-stderr, output on standard error fails the test.
        EXPECT_EQ(r.err, "") << name;
    }
}

TEST_F(systemd_package, a_reboot_brings_everything_back)
{
    std::string why;
    ASSERT_TRUE(the->box.reboot(&why)) << why;
    EXPECT_EQ(state("ringwatch"), "active\n") << journal("ringwatch");
    EXPECT_EQ(state("ringwatch-fifo"), "active\n");
    EXPECT_EQ(state("ringwatch-sip"), "active\n");
    EXPECT_EQ(state("ringwatch-sip@home"), "active\n");
    EXPECT_EQ(state("ringwatch-sip@work"), "active\n");
    EXPECT_EQ(mode_of("/run/ringwatch/kmsg.fifo"), "620 root ringwatch-sip fifo\n");
    ASSERT_EQ(kernel_call("701", "45").status, 0);
    EXPECT_TRUE(has_line("/var/log/ringwatch/ringwatch-alice.log", " 0701 45"));
    EXPECT_EQ(out("journalctl -b -q -o cat -u ringwatch -u ringwatch-fifo -p warning"), "");
}

TEST_F(systemd_package, a_purge_leaves_only_the_administrators_own_files)
{
    command_result r = sh("apt-get purge -y -q ringwatch 2>&1", 300);
    EXPECT_EQ(r.status, 0) << describe(r);
    // Stopped units whose files are gone stay listed (not-found, inactive)
    // until systemd's next collection of unused units: wait for it.
    EXPECT_TRUE(box().wait_until("test -z \"$(systemctl list-units --all --no-legend --plain 'ringwatch*')\"",
                                 ARRIVE_MS))
        << out("systemctl list-units --all --no-legend --plain 'ringwatch*'");
    EXPECT_EQ(out("pgrep -l ringwatch"), "");
    EXPECT_EQ(out("find / -xdev -name '*ringwatch*' ! -path '" + STAGE + "/*' | sort"),
              "/etc/ringwatch-sip\n/etc/ringwatch-sip.conf\n/etc/ringwatch-sip.secret\n/etc/ringwatch.conf\n");
    EXPECT_EQ(out("ls /etc/ringwatch-sip"), "home.conf\nhome.secret\nwork.conf\nwork.secret\n");
}

} // namespace
