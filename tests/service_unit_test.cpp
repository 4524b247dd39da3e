// service_unit_test.cpp - the systemd units: they pass systemd-analyze
// verify, their exposure stays within bounds (the shipped unit, the unit with
// the strict drop-in, the FIFO holder), the tmpfiles entry makes the call logs
// private, and the real monitor (and the holder) does all its work under the
// sandbox of each variant as far as tools can apply it without systemd.
//
// systemd is not init on the test machines, so the sandbox is rebuilt from
// the unit's own directives in a mount namespace of its own: UMask= by the
// shell, Group=, NoNewPrivileges= and CapabilityBoundingSet= by setpriv,
// PrivateUsers=, PrivateNetwork=, PrivateIPC= and ProtectHostname= by
// unshare, and the file system directives (ProtectSystem=, ReadWritePaths=,
// ProtectHome=, PrivateTmp=, PrivateDevices=, ProtectProc=, ProcSubset=,
// ProtectKernelTunables=, ProtectKernelLogs=, ProtectControlGroups=) by
// mounts. The directives that need seccomp (SystemCallFilter=,
// RestrictAddressFamilies=, SystemCallArchitectures=) are checked against an
// strace log of the run instead; the others that need seccomp or cgroups
// (RestrictNamespaces=, MemoryDenyWriteExecute=, LockPersonality=,
// RestrictRealtime=, RestrictSUIDSGID=, ProtectClock=, DevicePolicy=,
// IPAddressDeny=) are only scored.
#include "command.h"
#include "harness.h"
#include "ringwatch.h"
#include "unit_exposure.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif
#else
constexpr bool sanitized_build = false;
#endif

namespace {

std::string packaging(const std::string &name)
{
    return source_dir() + "/packaging/" + name;
}

// The two ways the monitor's unit is shipped.
enum variant { SHIPPED, STRICT };
const char *name_of(variant v)
{
    return v == SHIPPED ? "shipped" : "strict";
}

// The holder's unit, naming the built holder.
std::string holder_unit()
{
    std::string unit = read_text(packaging("ringwatch-fifo.service"));
    const std::string exec = "ExecStart=/usr/libexec/ringwatch/ringwatch-fifo ";
    std::size_t at = unit.find(exec);
    EXPECT_NE(at, std::string::npos) << "no " << exec << " in the holder's unit";
    if (at != std::string::npos)
        unit.replace(at, exec.size(), "ExecStart=" + std::string(RINGWATCH_FIFO_BIN) + " ");
    return unit;
}

// Writes the units into dir as systemd would find them: ringwatch.service
// (naming the built daemon), ringwatch-fifo.service and, for STRICT, the
// drop-in in ringwatch.service.d/. Returns the path of ringwatch.service.
std::string write_units(const std::string &dir, variant v)
{
    std::string unit = read_text(packaging("ringwatch.service"));
    const std::string exec = "ExecStart=/usr/sbin/ringwatch ";
    std::size_t at = unit.find(exec);
    EXPECT_NE(at, std::string::npos) << "no " << exec << " in the unit";
    if (at != std::string::npos)
        unit.replace(at, exec.size(), "ExecStart=" + std::string(RINGWATCH_BIN) + " ");
    EXPECT_TRUE(write_text(dir + "/ringwatch.service", unit));
    EXPECT_TRUE(write_text(dir + "/ringwatch-fifo.service", holder_unit()));
    if (v == STRICT) {
        std::filesystem::create_directory(dir + "/ringwatch.service.d");
        EXPECT_TRUE(write_text(dir + "/ringwatch.service.d/strict.conf", read_text(packaging("ringwatch-strict.conf"))));
    }
    return dir + "/ringwatch.service";
}

// The exposure systemd-analyze gives a unit file (and the drop-ins beside it); -1 if none.
double exposure(const std::string &analyze, const std::string &unit, std::string *out)
{
    command_result r = run_command({analyze, "security", "--offline=true", "--no-pager", unit});
    *out = describe(r);
    // A template is rated as an instance of its own naming ("NAME@i.service").
    std::string name = basename_of(unit);
    if (name.find("@.") != std::string::npos)
        name.insert(name.find("@.") + 1, "i");
    const std::string mark = "Overall exposure level for " + name + ": ";
    std::size_t at = r.out.find(mark);
    if (r.status != 0 || at == std::string::npos)
        return -1;
    return std::strtod(r.out.c_str() + at + mark.size(), nullptr);
}

class service_units : public ::testing::Test {
protected:
    temp_dir dir;
    std::string analyze;
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_FALSE(source_dir().empty());
        analyze = find_program("systemd-analyze");
        if (analyze.empty())
            GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    }
};

TEST_F(service_units, pass_systemd_analyze_verify)
{
    for (variant v : {SHIPPED, STRICT}) {
        std::string tree = dir / name_of(v);
        std::filesystem::create_directory(tree);
        std::string unit = write_units(tree, v);
        // Documentation= is looked up by install_test, in the installed tree.
        command_result r = run_command({analyze, "verify", "--man=no", unit, tree + "/ringwatch-fifo.service"});
        EXPECT_EQ(r.status, 0) << name_of(v) << ": " << describe(r);
        EXPECT_EQ(r.out + r.err, "") << name_of(v) << ": " << describe(r);
    }
}

TEST_F(service_units, exposure_stays_within_bounds)
{
    struct bound {
        variant v;
        const char *unit;
        double most;
    };
    const bound bounds[] = {
        {SHIPPED, "ringwatch.service", MONITOR_EXPOSURE_MOST},
        {STRICT, "ringwatch.service", STRICT_MONITOR_EXPOSURE_MOST},
        {SHIPPED, "ringwatch-fifo.service", HOLDER_EXPOSURE_MOST},
    };
    for (const bound &b : bounds) {
        std::string tree = dir / (std::string(name_of(b.v)) + "-" + b.unit);
        std::filesystem::create_directory(tree);
        write_units(tree, b.v);
        std::string out;
        double score = exposure(analyze, tree + "/" + b.unit, &out);
        EXPECT_GE(score, 0) << out;
        EXPECT_LE(score, b.most) << name_of(b.v) << " " << b.unit << "\n" << out;
        std::printf("exposure of %s %s: %.1f\n", name_of(b.v), b.unit, score);
    }
}

// The SIP feed's two units, the plain one (one line) and the template (a
// line per instance), in dir as systemd would find them, each naming
// program in its ExecStart=. Returns their paths.
std::vector<std::string> write_feed_units(const std::string &dir, const std::string &program)
{
    std::vector<std::string> paths;
    for (const char *name : {"ringwatch-sip.service", "ringwatch-sip@.service"}) {
        std::string unit = read_text(packaging(name));
        const std::string exec = "ExecStart=/usr/sbin/ringwatch-sip ";
        std::size_t at = unit.find(exec);
        EXPECT_NE(at, std::string::npos) << "no " << exec << " in " << name;
        if (at != std::string::npos)
            unit.replace(at, exec.size(), "ExecStart=" + program + " ");
        paths.push_back(dir + "/" + name);
        EXPECT_TRUE(write_text(paths.back(), unit));
    }
    EXPECT_TRUE(write_text(dir + "/ringwatch-fifo.service", holder_unit()));
    return paths;
}

TEST_F(service_units, the_sip_feeds_units_pass_verify_and_stay_within_their_bound)
{
    // verify wants an executable there; the sandbox does not depend on it.
    for (const std::string &unit : write_feed_units(dir.path, "/bin/true")) {
        command_result r = run_command({analyze, "verify", "--man=no", unit, dir / "ringwatch-fifo.service"});
        EXPECT_EQ(r.status, 0) << unit << ": " << describe(r);
        EXPECT_EQ(r.out + r.err, "") << unit << ": " << describe(r);
        std::string out;
        double score = exposure(analyze, unit, &out);
        EXPECT_GE(score, 0) << out;
        EXPECT_LE(score, FEED_EXPOSURE_MOST) << unit << "\n" << out;
        std::printf("exposure of %s: %.1f\n", basename_of(unit).c_str(), score);
    }
}

// The MQTT publisher's unit, naming /bin/true (verify wants an executable
// there; the sandbox does not depend on it).
TEST_F(service_units, the_mqtt_publishers_unit_passes_verify_and_stays_within_its_bound)
{
    std::string text = read_text(packaging("ringwatch-mqtt.service"));
    const std::string exec = "ExecStart=/usr/sbin/ringwatch-mqtt\n";
    std::size_t at = text.find(exec);
    ASSERT_NE(at, std::string::npos) << "no " << exec;
    text.replace(at, exec.size(), "ExecStart=/bin/true\n");
    for (const char *line : {"\nUser=ringwatch-mqtt\n", "\nRuntimeDirectory=ringwatch-mqtt\n",
                             "\nRuntimeDirectoryMode=0755\n", "\nStateDirectory=ringwatch-mqtt\n",
                             "\nProtectSystem=strict\n", "\nPrivateUsers=yes\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    const std::string unit = dir / "ringwatch-mqtt.service";
    ASSERT_TRUE(write_text(unit, text));
    command_result r = run_command({analyze, "verify", "--man=no", unit});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "") << describe(r);
    std::string out;
    double score = exposure(analyze, unit, &out);
    EXPECT_GE(score, 0) << out;
    EXPECT_LE(score, PUBLISHER_EXPOSURE_MOST) << out;
    std::printf("exposure of ringwatch-mqtt.service: %.1f\n", score);
}

// The template's instances run in the plain unit's sandbox: from [Unit]
// on, the two files are the same line for line but for the description
// and the line's name on the command line.
TEST(sip_feed_units, the_template_is_the_plain_unit_but_for_the_lines_name)
{
    auto body = [](const std::string &name) {
        std::string text = read_text(packaging(name));
        std::size_t at = text.find("\n[Unit]\n");
        EXPECT_NE(at, std::string::npos) << name;
        std::vector<std::string> lines;
        std::istringstream in(at == std::string::npos ? std::string() : text.substr(at + 1));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    std::vector<std::string> plain = body("ringwatch-sip.service");
    std::vector<std::string> tmpl = body("ringwatch-sip@.service");
    const std::map<std::string, std::string> differ = {
        {"Description=SIP feed for the ringwatch call monitor",
         "Description=SIP feed for the ringwatch call monitor, line %i"},
        {"ExecStart=/usr/sbin/ringwatch-sip -log-to-syslog", "ExecStart=/usr/sbin/ringwatch-sip -log-to-syslog -line %i"},
    };
    ASSERT_EQ(plain.size(), tmpl.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < plain.size(); i++) {
        if (plain[i] == tmpl[i])
            continue;
        auto d = differ.find(plain[i]);
        EXPECT_TRUE(d != differ.end() && d->second == tmpl[i])
            << "line " << i + 1 << " after [Unit]:\n  " << plain[i] << "\n  " << tmpl[i];
        differing++;
    }
    EXPECT_EQ(differing, differ.size());
}

// Files from an older install, 0644 in a 0755 directory, are mended by the
// entry (postinst runs systemd-tmpfiles --create); other files are left alone.
TEST(service_tmpfiles, make_the_call_logs_private)
{
    std::string tmpfiles = find_program("systemd-tmpfiles");
    if (tmpfiles.empty())
        GTEST_SKIP() << "systemd-tmpfiles is not installed (package systemd)";
    if (geteuid() != 0)
        GTEST_SKIP() << "the entry changes owners, which needs root";
    group *adm = getgrnam("adm");
    ASSERT_NE(adm, nullptr) << "no group adm";
    temp_dir root;
    const std::string logs = root / "var/log/ringwatch";
    ASSERT_TRUE(std::filesystem::create_directories(logs));
    // The root's /etc/group: this machine's, with the groups that the
    // package's sysusers.d entries would add.
    ASSERT_TRUE(std::filesystem::create_directories(root / "etc"));
    std::string groups = read_text("/etc/group");
    std::istringstream entries(read_text(packaging("ringwatch.tmpfiles")));
    gid_t next_gid = 60000;
    for (std::string line; std::getline(entries, line);) {
        std::istringstream fields(line);
        std::string type, path, mode, user, group_name;
        if (fields >> type >> path >> mode >> user >> group_name && type[0] != '#' && group_name != "-" &&
            !getgrnam(group_name.c_str()))
            groups += group_name + ":x:" + std::to_string(next_gid++) + ":\n";
    }
    ASSERT_TRUE(write_text(root / "etc/group", groups));
    chmod(logs.c_str(), 0755);
    const char *old_files[] = {"ringwatch.log", "ringwatch-alice.log", "ringwatch.log.1", "ringwatch.log.2.gz",
                               "notes"};
    for (const char *f : old_files) {
        ASSERT_TRUE(write_text(logs + "/" + f, "x\n"));
        chmod((logs + "/" + f).c_str(), 0644);
    }
    command_result r = run_command({tmpfiles, "--create", "--root=" + root.path, packaging("ringwatch.tmpfiles")});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "") << describe(r);

    struct stat st {};
    ASSERT_EQ(stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, adm->gr_gid);
    for (const char *f : old_files) {
        ASSERT_EQ(stat((logs + "/" + f).c_str(), &st), 0) << f;
        bool call_log = std::string(f) != "notes";
        EXPECT_EQ(st.st_mode & 07777, call_log ? 0640u : 0644u) << f;
        EXPECT_EQ(st.st_gid, call_log ? adm->gr_gid : 0u) << f;
    }
}

// ---- the monitor under each variant's sandbox ----

// A unit's [Service] assignments with its drop-ins, in the order systemd
// reads them; an empty assignment resets the key.
using service_settings = std::map<std::string, std::vector<std::string>>;

service_settings read_service(const std::vector<std::string> &files)
{
    service_settings s;
    for (const std::string &file : files) {
        std::istringstream in(read_text(file));
        bool service = false;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#' || line[0] == ';')
                continue;
            if (line[0] == '[') {
                service = line == "[Service]";
                continue;
            }
            std::size_t eq = line.find('=');
            if (!service || eq == std::string::npos)
                continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (value.empty())
                s[key].clear();
            else
                s[key].push_back(value);
        }
    }
    return s;
}

std::string last(const service_settings &s, const std::string &key)
{
    auto it = s.find(key);
    return it == s.end() || it->second.empty() ? "" : it->second.back();
}

bool enabled(const service_settings &s, const std::string &key)
{
    std::string v = last(s, key);
    return v == "yes" || v == "true" || v == "on" || v == "1";
}

// Every word of every assignment of key.
std::vector<std::string> words(const service_settings &s, const std::string &key)
{
    std::vector<std::string> all;
    auto it = s.find(key);
    if (it == s.end())
        return all;
    for (const std::string &v : it->second) {
        std::istringstream in(v);
        for (std::string w; in >> w;)
            all.push_back(w);
    }
    return all;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The paths of a unit as a run has them: the unit's own directories
// (LogsDirectory=, RuntimeDirectory=) and files are the run's.
struct run_paths {
    std::vector<std::pair<std::string, std::string>> places;   // a path of the unit, and the run's
    std::vector<std::string> writable;                         // the unit's own directories, in the run
    std::string place(const std::string &unit_path) const
    {
        for (const auto &[unit, run] : places)
            if (unit_path.compare(0, unit.size(), unit) == 0 &&
                (unit_path.size() == unit.size() || unit_path[unit.size()] == '/'))
                return run + unit_path.substr(unit.size());
        ADD_FAILURE() << "the sandbox has no place for " << unit_path;
        return "/nonexistent";
    }
};

// A shell script that applies the unit's sandbox to itself, then execs its
// arguments (the daemon's command line) through setpriv and unshare.
std::string sandbox_script(const service_settings &s, const run_paths &p, const std::string &gate)
{
    std::ostringstream sh;
    sh << "set -e\n"
          "ro() { mount --rbind \"$1\" \"$1\"; mount -o remount,bind,ro \"$1\"; }\n";
    // The built daemon lives where the sandbox may hide (a build tree under
    // /tmp or /root): it runs from ./bin instead, in the run's directory,
    // which stays the daemon's working directory whatever is mounted over
    // the path to it.
    const std::string bin_dir = dirname_of(RINGWATCH_BIN);
    sh << "bin_dir='" << bin_dir << "'\n"
          "mkdir -p bin\n"
          "mount --bind \"$bin_dir\" bin\n"
          "n=$#\n"
          "for a in \"$@\"; do case $a in \"$bin_dir\"/*) a=./bin/${a#\"$bin_dir\"/};; esac; set -- \"$@\" \"$a\"; done\n"
          "shift $n\n";
    std::string umask_value = last(s, "UMask");
    sh << "umask " << (umask_value.empty() ? "0022" : umask_value) << "\n";

    if (enabled(s, "ProtectKernelLogs"))
        sh << ": > no-kmsg\nmount --bind no-kmsg /proc/kmsg\n"
              "if [ -e /dev/kmsg ]; then mount --bind no-kmsg /dev/kmsg; fi\n";
    if (enabled(s, "PrivateDevices")) {
        sh << "mkdir -p dev.private\nmount -t tmpfs -o mode=0755,nosuid tmpfs dev.private\n"
              "for n in null zero full random urandom tty log; do\n"
              "  if [ -e /dev/$n ]; then : > dev.private/$n; mount --bind /dev/$n dev.private/$n; fi\n"
              "done\n"
              "mkdir dev.private/pts dev.private/shm\nmount --rbind /dev/pts dev.private/pts\n"
              "mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs dev.private/shm\n"
              "mount --move dev.private /dev\n";
    }
    std::string protect_proc = last(s, "ProtectProc"), proc_subset = last(s, "ProcSubset");
    if (!protect_proc.empty() || proc_subset == "pid")
        sh << "mount -t proc -o hidepid=" << (protect_proc.empty() ? "off" : protect_proc)
           << (proc_subset == "pid" ? ",subset=pid" : "") << " proc /proc\n";
    if (enabled(s, "ProtectKernelTunables"))
        sh << "for p in /proc/sys /proc/sysrq-trigger /sys; do if [ -e $p ]; then ro $p; fi; done\n";
    if (enabled(s, "ProtectControlGroups"))
        sh << "ro /sys/fs/cgroup\n";

    std::string system = last(s, "ProtectSystem");
    if (system == "strict") {
        // Everything read-only but the API file systems, the unit's own
        // directories and ReadWritePaths=. A file named there must exist: an
        // unsandboxed "+touch" command makes it before (other commands are the
        // caller's to run).
        std::vector<std::string> writable = p.writable;
        for (const std::string &path : words(s, "ReadWritePaths"))
            writable.push_back(p.place(path[0] == '-' ? path.substr(1) : path));
        for (const std::string &cmd : s.count("ExecStartPre") ? s.at("ExecStartPre") : std::vector<std::string> {}) {
            const std::string touch = "+/usr/bin/touch ";
            if (cmd.compare(0, touch.size(), touch) == 0)
                sh << "touch " << p.place(cmd.substr(touch.size())) << "\n";
        }
        std::string keep;
        for (const std::string &path : writable) {
            // As mountinfo names it: /var/run is a link to /run.
            std::string w = std::filesystem::weakly_canonical(path).string();
            sh << "mount --bind " << w << " " << w << "\n";
            keep += "|" + w;
        }
        sh << "for m in $(awk '{print $5}' /proc/self/mountinfo); do\n"
              "  case $m in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*" << keep << ") continue;; esac\n"
              "  if [ -e $m ]; then mount -o remount,bind,ro $m; fi\n"
              "done\n";
    } else if (system == "full" || enabled(s, "ProtectSystem")) {
        sh << "for p in /usr /boot /efi" << (system == "full" ? " /etc" : "")
           << "; do if [ -d $p ]; then ro $p; fi; done\n";
    }
    std::string home = last(s, "ProtectHome");
    if (home == "read-only")
        sh << "for p in /home /root /run/user; do if [ -d $p ]; then ro $p; fi; done\n";
    else if (home == "tmpfs" || enabled(s, "ProtectHome"))
        sh << "for p in /home /root /run/user; do if [ -d $p ]; then mount -t tmpfs -o ro,mode="
           << (home == "tmpfs" ? "0755" : "0") << " tmpfs $p; fi; done\n";
    if (enabled(s, "PrivateTmp"))
        sh << "for p in /tmp /var/tmp; do mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs $p; done\n";

    // The identity and privileges, last: setpriv for the group, then a user
    // namespace in which root and the group are themselves, then setpriv again
    // for the bounding set and no_new_privs.
    std::string group_name = last(s, "Group");
    group *gr = group_name.empty() ? nullptr : getgrnam(group_name.c_str());
    if (!group_name.empty() && !gr)
        ADD_FAILURE() << "no group " << group_name;
    sh << "exec setpriv " << (gr ? "--regid " + group_name + " " : "") << "--clear-groups";
    bool private_users = enabled(s, "PrivateUsers");
    std::string namespaces = std::string(enabled(s, "ProtectHostname") ? " --uts" : "") +
                             (enabled(s, "PrivateNetwork") ? " --net" : "") + (enabled(s, "PrivateIPC") ? " --ipc" : "") +
                             (private_users ? " --user --map-user=0 --map-group=" + std::to_string(gr ? gr->gr_gid : 0) : "");
    if (!namespaces.empty())
        sh << " unshare" << namespaces;
    sh << " setpriv --inh-caps -all";
    if (s.count("CapabilityBoundingSet")) {
        sh << " --bounding-set -all";
        for (const std::string &cap : words(s, "CapabilityBoundingSet")) {
            EXPECT_EQ(cap.compare(0, 4, "CAP_"), 0) << "a bounding set of the form ~... is not rebuilt: " << cap;
            sh << ",+" << lower(cap.substr(4));
        }
    }
    if (enabled(s, "NoNewPrivileges"))
        sh << " --nnp";
    // With a gate: wait, sandboxed, until a tracer is attached.
    if (!gate.empty())
        sh << " /bin/sh -c 'echo $$ > " << gate << ".pid; read go < " << gate << "; exec \"$@\"' gate";
    sh << " \"$@\"\n";
    return sh.str();
}

// ---- the system calls of the monitor and its commands ----

// The system calls of a systemd-analyze syscall-filter group, nested groups
// expanded.
void add_group(const std::string &analyze, const std::string &name, std::set<std::string> *calls)
{
    command_result r = run_command({analyze, "syscall-filter", "--no-pager", name});
    EXPECT_EQ(r.status, 0) << name << ": " << describe(r);
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);   // the group's name
    while (std::getline(in, line)) {
        std::istringstream words_of(line);
        std::string w;
        if (!(words_of >> w) || w[0] == '#')
            continue;
        if (w[0] == '@')
            add_group(analyze, w, calls);
        else
            calls->insert(w);
    }
}

// SystemCallFilter= as systemd applies its assignments in order: an allow
// list ("@system-service") then lists of calls to take out ("~@privileged").
struct syscall_filter {
    bool allow_list = false;
    std::set<std::string> allowed, denied;
    bool permits(const std::string &call) const
    {
        return allow_list ? allowed.count(call) > 0 : denied.count(call) == 0;
    }
};

syscall_filter read_filter(const std::string &analyze, const service_settings &s)
{
    syscall_filter f;
    auto it = s.find("SystemCallFilter");
    for (const std::string &value : it == s.end() ? std::vector<std::string> {} : it->second) {
        bool deny = value[0] == '~';
        if (!deny && f.denied.empty() && f.allowed.empty())
            f.allow_list = true;
        std::set<std::string> calls;
        std::istringstream in(deny ? value.substr(1) : value);
        for (std::string w; in >> w;) {
            if (w[0] == '@')
                add_group(analyze, w, &calls);
            else
                calls.insert(w);
        }
        for (const std::string &c : calls) {
            (deny ? f.allowed : f.denied).erase(c);
            (deny ? f.denied : f.allowed).insert(c);
        }
    }
    return f;
}

// What an strace -f log shows: each system call's name, the address
// families of the sockets made, and whether a process left the native ABI.
struct traced_calls {
    std::set<std::string> calls;
    std::set<std::string> families;
    bool other_abi = false;
};

traced_calls read_trace(const std::string &log)
{
    traced_calls t;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::size_t at = line.find_first_not_of("0123456789 ");
        if (at == std::string::npos)
            continue;
        std::string rest = line.substr(at);
        if (rest.find("runs in") != std::string::npos && rest.find("bit mode") != std::string::npos)
            t.other_abi = true;
        if (!std::isalpha(static_cast<unsigned char>(rest[0])))
            continue;   // "<... resumed>", "+++ exited", "--- SIGCHLD"
        std::size_t paren = rest.find('(');
        if (paren == std::string::npos)
            continue;
        std::string call = rest.substr(0, paren);
        t.calls.insert(call);
        if (call == "socket" || call == "socketpair")
            t.families.insert(rest.substr(paren + 1, rest.find_first_of(",)", paren) - paren - 1));
    }
    return t;
}

// Attaches strace -f to the process that waits at gate and lets it go on.
// Returns strace's pid, 0 with *why set if it could not.
pid_t attach_tracer(const std::string &gate, const std::string &log, std::string *why)
{
    pid_t tracee = 0;
    if (!wait_for([&] {
            std::string text = read_file(gate + ".pid");
            tracee = static_cast<pid_t>(std::atoi(text.c_str()));
            return !text.empty() && text.back() == '\n';
        })) {
        *why = "the sandbox did not reach its gate";
        return 0;
    }
    pid_t tracer = fork();
    if (tracer == 0) {
        std::string pid_text = std::to_string(tracee);
        execlp("strace", "strace", "-f", "-qq", "-o", log.c_str(), "-p", pid_text.c_str(), nullptr);
        _exit(127);
    }
    std::string status = "/proc/" + std::to_string(tracee) + "/status";
    bool attached = tracer > 0 && wait_for([&] {
        std::string text = read_file(status);
        std::size_t at = text.find("TracerPid:\t");
        return at != std::string::npos && text.compare(at + 11, 2, "0\n") != 0;
    });
    int fd = open_fifo_writer(gate);
    if (fd >= 0) {
        (void)!::write(fd, "go\n", 3);
        close(fd);
    }
    if (!attached || fd < 0)
        *why = !attached ? "strace did not attach" : "the gate was not opened";
    return tracer;
}

// The system calls that the monitor and its commands made in a run, under
// strace: each is one the unit's SystemCallFilter= lets through, every socket
// is of a family in RestrictAddressFamilies=, no process left the native ABI.
void check_trace(const std::string &analyze, const service_settings &s, pid_t tracer, const std::string &log)
{
    int status = -1;
    EXPECT_TRUE(wait_for([&] { return waitpid(tracer, &status, WNOHANG) == tracer; })) << "strace did not end";
    traced_calls t = read_trace(read_text(log));
    ASSERT_FALSE(t.calls.empty()) << "nothing traced";
    syscall_filter f = read_filter(analyze, s);
    for (const std::string &call : t.calls)
        EXPECT_TRUE(f.permits(call)) << "SystemCallFilter= refuses " << call << " (strace log " << log << ")";
    std::vector<std::string> allowed = words(s, "RestrictAddressFamilies");
    for (const std::string &family : t.families)
        EXPECT_TRUE(allowed.empty() || std::find(allowed.begin(), allowed.end(), family) != allowed.end())
            << "RestrictAddressFamilies= refuses " << family;
    if (last(s, "SystemCallArchitectures") == "native") {
        EXPECT_FALSE(t.other_abi);
    }
}

// The tools the sandbox script uses that are missing, each said as "TOOL is
// not installed (package PACKAGE)".
std::vector<std::string> missing_tools()
{
    std::vector<std::string> missing;
    for (auto [tool, package] : {std::pair {"setpriv", "util-linux"}, {"unshare", "util-linux"},
                                 {"mount", "mount"}, {"awk", "mawk"}})
        if (find_program(tool).empty())
            missing.push_back(std::string(tool) + " is not installed (package " + package + ")");
    return missing;
}

class sandboxed_monitor : public daemon_test, public ::testing::WithParamInterface<variant> {};

// The monitor reads the FIFO, reports to syslog, writes its pid file and the
// call logs (0640 root:adm), runs its commands and answers a query, all under
// the sandbox; the commands show what reached them of it.
TEST_P(sandboxed_monitor, does_all_its_work)
{
    if (std::getenv("RINGWATCH_TEST_WRAPPER"))
        GTEST_SKIP() << "the sandbox is rebuilt around the daemon, not around another wrapper (valgrind)";
    std::vector<std::string> missing = missing_tools();
    if (!missing.empty())
        GTEST_SKIP() << missing.front();
    std::vector<std::string> files = {packaging("ringwatch.service")};
    if (GetParam() == STRICT)
        files.push_back(packaging("ringwatch-strict.conf"));
    service_settings s = read_service(files);

    daemon_run d;
    // LogsDirectory= with LogsDirectoryMode= and Group=, as systemd makes it.
    group *adm = getgrnam(last(s, "Group").c_str());
    ASSERT_NE(adm, nullptr) << "the unit's Group= is not a group here";
    const std::string logs = d.path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    ASSERT_EQ(chown(logs.c_str(), 0, adm->gr_gid), 0);
    ASSERT_EQ(chmod(logs.c_str(), static_cast<mode_t>(std::strtol(last(s, "LogsDirectoryMode").c_str(), nullptr, 8))), 0);

    run_paths p {{{last(s, "PIDFile"), pid_path}, {"/var/log/ringwatch", logs}}, {logs}};
    // The run is traced where strace is at hand, and not in a sanitized
    // build: LeakSanitizer cannot work under ptrace.
    std::string analyze = find_program("systemd-analyze");
    bool trace = !find_program("strace").empty() && !analyze.empty() && !sanitized_build;
    const std::string gate = trace ? logs + "/.gate" : "";
    if (trace) {
        ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    }
    std::string script = sandbox_script(s, p, trace ? "logs/.gate" : "");
    // A mount namespace of the sandbox's own (PrivateMounts=): a mount can be
    // made read-only only where no file is open for writing on it, and the
    // harness's output files are open on the mounts it shares with the daemon.
    d.wrapper = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sandbox"};
    const std::string probe = "/tmp/ringwatch-sandbox-" + std::to_string(d.port);
    const std::string config = "log 45 alice\n"
                               "exec 45 * echo %p %m $(id -u) $(id -g) >> logs/commands\n"
                               "exec 45 * echo private > " + probe + " && cat " + probe + " >> logs/commands\n"
                               "exec 45 * touch /etc/ringwatch-probe 2>/dev/null || echo etc read-only >> logs/commands\n"
                               "exec 45 * touch " + dirname_of(pid_path) + "/probe 2>/dev/null || echo run read-only >> logs/commands\n"
                               "exec 45 * grep -E '^(CapBnd|NoNewPrivs)' /proc/self/status >> logs/commands\n";
    // Relative paths: the private /tmp hides the run's directory, but not the
    // daemon's working directory.
    pid_t tracer = 0;
    std::string trace_error;
    std::thread attach;
    if (trace)
        attach = std::thread([&] { tracer = attach_tracer(gate, d.path("trace"), &trace_error); });
    bool started = d.start({"-log-to-syslog", "-syslog-fifo", "fifo", "-port", std::to_string(d.port), "logs"}, config);
    if (attach.joinable())
        attach.join();
    ASSERT_EQ(trace_error, "");
    ASSERT_TRUE(started);
    ASSERT_TRUE(d.wait_ready()) << "stderr:\n" << d.err() << "\nscript:\n" << script;
    EXPECT_EQ(d.wait_pid_file(), d.pid);
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45", "302:46"})));
    ASSERT_TRUE(wait_for([&] { return read_file(logs + "/ringwatch.log").find(" 0302 46\n") != std::string::npos; }))
        << "stderr:\n" << d.err();
    query_result q = query(d.port);
    EXPECT_NE(q.data.find(" 0302 46"), std::string::npos) << q.data;
    d.close_writer();
    EXPECT_EQ(d.wait_exit(), 1);
    if (trace) {
        check_trace(analyze, s, tracer, d.path("trace"));
    }
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");

    std::string reports;
    for (const std::string &line : d.syslog_lines())
        if (std::optional<syslog_message> m = parse_syslog(line))
            reports += m->text + "\n";
    EXPECT_NE(reports.find(" 0301 -> 45\n"), std::string::npos) << reports;
    EXPECT_NE(reports.find(" 0302 -> 46\n"), std::string::npos) << reports;
    EXPECT_EQ(reports.find("cannot"), std::string::npos) << reports;

    // Call logs and what commands write: 0640 root:adm in the 0750 directory.
    for (const char *f : {"ringwatch-alice.log", "ringwatch.log", "commands"}) {
        struct stat st {};
        ASSERT_EQ(stat((logs + "/" + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
        EXPECT_EQ(st.st_uid, 0u) << f;
        EXPECT_EQ(st.st_gid, adm->gr_gid) << f;
    }
    struct stat st {};
    ASSERT_EQ(stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(mask_timestamps(read_file(logs + "/ringwatch-alice.log")), "YYYY/MM/DD HH:MM:SS 0301 45\n");

    std::string commands = read_file(logs + "/commands");
    std::string nnp = enabled(s, "NoNewPrivileges") ? "1" : "0";
    std::string expected = "0301 45 0 " + std::to_string(adm->gr_gid) + "\nprivate\netc read-only\n" +
                           (last(s, "ProtectSystem") == "strict" ? "run read-only\n" : "");
    ASSERT_EQ(commands.substr(0, expected.size()), expected) << commands;
    EXPECT_NE(commands.find("\nNoNewPrivs:\t" + nnp + "\n"), std::string::npos) << commands;
    EXPECT_FALSE(file_exists(probe)) << "a command's /tmp is not private";

    // The bounding set the commands had is the unit's.
    std::size_t at = commands.find("CapBnd:\t");
    ASSERT_NE(at, std::string::npos) << commands;
    std::string capsh = find_program("capsh");
    if (capsh.empty())
        GTEST_SKIP() << "capsh is not installed (package libcap2-bin): the commands' bounding set was not checked";
    command_result r = run_command({capsh, "--decode=" + commands.substr(at + 8, 16)});
    std::set<std::string> got, want;
    std::string names = r.out.substr(r.out.find('=') + 1);
    std::istringstream list(names);
    for (std::string cap; std::getline(list, cap, ',');)
        if (!cap.empty() && cap != "\n")
            got.insert(lower(cap.back() == '\n' ? cap.substr(0, cap.size() - 1) : cap));
    for (const std::string &cap : words(s, "CapabilityBoundingSet"))
        want.insert(lower(cap));
    EXPECT_EQ(got, want) << r.out;
}

// The holder under its unit's sandbox: its commands make the FIFO and hold
// it open, with the pipe enlarged to what /proc/sys/fs/pipe-max-size allows.
TEST(sandboxed_holder, makes_and_holds_the_fifo_with_its_pipe_enlarged)
{
    REQUIRE_NAMESPACES();
    std::vector<std::string> missing = missing_tools();
    if (!missing.empty())
        GTEST_SKIP() << missing.front();
    temp_dir t;
    const std::string run = t / "run";   // RuntimeDirectory=, as systemd makes it
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    const std::string unit_path = t / "ringwatch-fifo.service";
    ASSERT_TRUE(write_text(unit_path, holder_unit()));
    service_settings s = read_service({unit_path});
    std::string script = sandbox_script(s, run_paths {{{"/run/ringwatch", run}}, {run}}, "");
    // The commands name the FIFO relative to the working directory, which the
    // private /tmp does not hide.
    auto in_run = [](std::string command) {
        const std::string shipped = "/run/ringwatch/";
        for (std::size_t at; (at = command.find(shipped)) != std::string::npos;)
            command.replace(at, shipped.size(), "run/");
        return command;
    };
    auto sandboxed = [&](const std::vector<std::string> &command) {
        std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sandbox"};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    };
    auto through_shell = [](const std::string &command) {
        return std::vector<std::string> {"/bin/sh", "-c", "exec " + command};
    };
    // "+" commands run outside the sandbox, as systemd runs them.
    for (const std::string &pre : s["ExecStartPre"]) {
        command_result r =
            run_command(pre[0] == '+' ? through_shell(in_run(pre.substr(1))) : sandboxed(through_shell(in_run(pre))),
                        {}, t.path);
        ASSERT_EQ(r.status, 0) << pre << "\n" << describe(r);
    }
    struct stat st {};
    ASSERT_EQ(stat((run + "/kmsg.fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, getgrnam("ringwatch-sip") ? 0620u : 0600u);

    // The holder's command line in words, so that the sandbox finds the built holder.
    std::vector<std::string> words_of_start;
    std::istringstream start(in_run(last(s, "ExecStart")));
    for (std::string w; start >> w;)
        words_of_start.push_back(w);
    std::vector<std::string> argv = sandboxed(words_of_start);
    std::vector<char *> args = exec_args(argv);
    pid_t holder = fork();
    if (holder == 0) {
        if (chdir(t.path.c_str()) == 0)
            execvp(args[0], args.data());
        _exit(127);
    }
    ASSERT_GT(holder, 0);
    bool held = wait_for([&] { return holds_open(holder, run + "/kmsg.fifo"); });
    int fd = open((run + "/kmsg.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);   // a reader is there
    int size = fd < 0 ? -1 : fcntl(fd, F_GETPIPE_SZ);
    if (fd >= 0)
        close(fd);
    kill(holder, SIGTERM);
    int status = -1;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(held) << "the holder did not open the FIFO";
    EXPECT_GE(fd, 0) << "the FIFO has no reader: " << std::strerror(errno);
    EXPECT_EQ(size, std::atoi(read_text("/proc/sys/fs/pipe-max-size").c_str()));
    EXPECT_EQ(decode_status(status), 0);
}

INSTANTIATE_TEST_SUITE_P(variants, sandboxed_monitor, ::testing::Values(SHIPPED, STRICT),
                         [](const ::testing::TestParamInfo<variant> &i) { return std::string(name_of(i.param)); });

} // namespace
