// Tests of the installation by cmake --install: the files it puts down, the
// systemd units, the manual pages and the tmpfiles, logrotate and rsyslog
// snippets, each checked by the tool that reads it. A test whose tool is
// missing on this machine is skipped and says so. The Debian package, made
// from the same install rules, has its tests in package_test.cpp.
#include "command.h"

#include <map>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// What an install with the prefix /usr puts down, relative to DESTDIR,
// with each file's mode and its source (relative to the source tree, or
// "build:" and a file of the build directory). ringwatch-sip's and
// ringwatch-mqtt's files are there only where each was built.
struct installed_file {
    std::string path;
    mode_t mode;
    std::string source;
    bool sip = false;
    bool mqtt = false;
};

const installed_file expected_files[] = {
    {"etc/logrotate.d/ringwatch", 0644, "packaging/logrotate-ringwatch"},
    {"etc/rsyslog.d/ringwatch.conf", 0644, "packaging/rsyslog-ringwatch.conf"},
    {"etc/ringwatch-mqtt.conf", 0640, "packaging/ringwatch-mqtt.conf.example", false, true},
    {"usr/bin/ringwatch-check", 0755, "build:ringwatch-check"},
    {"usr/bin/ringwatch-query", 0755, "build:ringwatch-query"},
    {"usr/bin/ringwatch-sim", 0755, "build:ringwatch-sim"},
    {"usr/lib/systemd/system/ringwatch-fifo.service", 0644, "packaging/ringwatch-fifo.service"},
    {"usr/lib/systemd/system/ringwatch.service", 0644, "packaging/ringwatch.service"},
    {"usr/lib/systemd/system/ringwatch-mqtt.service", 0644, "packaging/ringwatch-mqtt.service", false, true},
    {"usr/lib/systemd/system/ringwatch-sip.service", 0644, "packaging/ringwatch-sip.service", true},
    {"usr/lib/systemd/system/ringwatch-sip@.service", 0644, "packaging/ringwatch-sip@.service", true},
    {"usr/lib/sysusers.d/ringwatch-sip.conf", 0644, "packaging/ringwatch-sip.sysusers", true},
    {"usr/lib/sysusers.d/ringwatch-mqtt.conf", 0644, "packaging/ringwatch-mqtt.sysusers", false, true},
    {"usr/lib/tmpfiles.d/ringwatch.conf", 0644, "packaging/ringwatch.tmpfiles"},
    {"usr/libexec/ringwatch/ringwatch-fifo", 0755, "build:ringwatch-fifo"},
    {"usr/sbin/ringwatch", 0755, "build:ringwatch"},
    {"usr/sbin/ringwatch-sip", 0755, "build:sip/ringwatch-sip", true},
    {"usr/sbin/ringwatch-mqtt", 0755, "build:mqtt/ringwatch-mqtt", false, true},
    {"usr/share/doc/ringwatch/examples/ringwatch-mqtt.conf.example", 0644, "packaging/ringwatch-mqtt.conf.example",
     false, true},
    {"usr/share/doc/ringwatch/examples/ringwatch-sip-capture.conf", 0644, "packaging/ringwatch-sip-capture.conf", true},
    {"usr/share/doc/ringwatch/examples/ringwatch-sip.conf.example", 0644, "packaging/ringwatch-sip.conf.example", true},
    {"usr/share/doc/ringwatch/examples/ringwatch-strict.conf", 0644, "packaging/ringwatch-strict.conf"},
    {"usr/share/doc/ringwatch/examples/ringwatch.conf.example", 0644, "packaging/ringwatch.conf.example"},
    {"usr/share/doc/ringwatch/examples/rsyslog-ringwatch.conf", 0644, "packaging/rsyslog-ringwatch.conf"},
    {"usr/share/man/man1/ringwatch-check.1", 0644, "doc/ringwatch-check.1"},
    {"usr/share/man/man1/ringwatch-query.1", 0644, "doc/ringwatch-query.1"},
    {"usr/share/man/man1/ringwatch-sim.1", 0644, "doc/ringwatch-sim.1"},
    {"usr/share/man/man5/ringwatch.conf.5", 0644, "doc/ringwatch.conf.5"},
    {"usr/share/man/man8/ringwatch.8", 0644, "doc/ringwatch.8"},
    {"usr/share/man/man8/ringwatch-sip.8", 0644, "doc/ringwatch-sip.8", true},
    {"usr/share/man/man8/ringwatch-mqtt.8", 0644, "doc/ringwatch-mqtt.8", false, true},
};

// Whether this build installs f: ringwatch-sip's and ringwatch-mqtt's files
// only where each was built.
bool built(const installed_file &f)
{
    if (f.sip)
        return cache_value("RINGWATCH_SIP_BUILT") == "ON";
    if (f.mqtt)
        return cache_value("RINGWATCH_MQTT_BUILT") == "ON";
    return true;
}

std::string source_of(const installed_file &f)
{
    if (f.source.compare(0, 6, "build:") == 0)
        return build_dir() + "/" + f.source.substr(6);
    return source_dir() + "/" + f.source;
}

// Regular files under root, relative to it, with their permission bits.
std::map<std::string, mode_t> files_under(const std::string &root)
{
    std::map<std::string, mode_t> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_directory())
            continue;
        struct stat st {};
        lstat(e.path().c_str(), &st);
        files[e.path().string().substr(root.size() + 1)] = st.st_mode;
    }
    return files;
}

// Terminal output of man without its overstrikes ("N\bN" for a bold N).
std::string plain_text(const std::string &text)
{
    std::string s;
    for (char c : text) {
        if (c == '\b' && !s.empty())
            s.pop_back();
        else
            s += c;
    }
    return s;
}

class install_test : public ::testing::Test {
protected:
    temp_dir dir;
    std::string cmake;

    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        cmake = cache_value("CMAKE_COMMAND");
        ASSERT_FALSE(cmake.empty()) << "no CMAKE_COMMAND in " << build_dir() << "/CMakeCache.txt";
        ASSERT_FALSE(source_dir().empty());
    }

    // cmake --install of the build into destdir (none: straight into prefix).
    void install(const std::string &prefix, const std::string &destdir)
    {
        std::vector<std::pair<std::string, std::string>> env;
        if (!destdir.empty())
            env.emplace_back("DESTDIR", destdir);
        command_result r = run_command({cmake, "--install", build_dir(), "--prefix", prefix}, env);
        ASSERT_EQ(r.status, 0) << describe(r);
    }
};

TEST_F(install_test, destdir_install_puts_down_exactly_the_expected_files)
{
    const std::string root = dir / "root";
    ASSERT_NO_FATAL_FAILURE(install("/usr", root));

    std::map<std::string, mode_t> found = files_under(root);
    std::set<std::string> expected;
    for (const installed_file &f : expected_files) {
        if (!built(f))
            continue;
        expected.insert(f.path);
        auto it = found.find(f.path);
        if (it == found.end()) {
            ADD_FAILURE() << "not installed: " << f.path;
            continue;
        }
        EXPECT_TRUE(S_ISREG(it->second)) << f.path;
        EXPECT_EQ(it->second & 07777, f.mode) << f.path;
        EXPECT_EQ(read_text(root + "/" + f.path), read_text(source_of(f))) << f.path << " differs from " << f.source;
    }
    for (const auto &kv : found)
        EXPECT_TRUE(expected.count(kv.first)) << "installed but not expected: " << kv.first;
    EXPECT_FALSE(std::filesystem::exists(root + "/etc/ringwatch.conf"));
}

// The settings file is put down once: an install over an edited one keeps it.
TEST_F(install_test, install_keeps_an_edited_mqtt_settings_file)
{
    if (cache_value("RINGWATCH_MQTT_BUILT") != "ON")
        GTEST_SKIP() << "ringwatch-mqtt is not built (package libmosquitto-dev)";
    const std::string root = dir / "root";
    ASSERT_NO_FATAL_FAILURE(install("/usr", root));
    const std::string conf = root + "/etc/ringwatch-mqtt.conf";
    ASSERT_TRUE(write_text(conf, "broker 192.0.2.1\n"));
    ASSERT_NO_FATAL_FAILURE(install("/usr", root));
    EXPECT_EQ(read_text(conf), "broker 192.0.2.1\n");
}

// Under another prefix the unit names the daemon there, and the files for
// /etc go below the prefix.
TEST_F(install_test, unit_follows_the_prefix_and_passes_systemd_analyze_verify)
{
    const std::string prefix = dir / "prefix";
    ASSERT_NO_FATAL_FAILURE(install(prefix, ""));
    const std::string unit = prefix + "/lib/systemd/system/ringwatch.service";
    std::string text = read_text(unit);
    EXPECT_NE(text.find("\nExecStart=" + prefix + "/sbin/ringwatch -log-to-syslog -syslog-fifo "
                        "/run/ringwatch/kmsg.fifo /var/log/ringwatch\n"),
              std::string::npos)
        << text;
    for (const char *line : {"\nType=forking\n", "\nPIDFile=/run/ringwatch.pid\n", "\nRestart=always\n",
                             "\nRestartSec=2\n", "\nRequires=ringwatch-fifo.service\n", "\nLogsDirectory=ringwatch\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_TRUE(std::filesystem::exists(prefix + "/etc/logrotate.d/ringwatch"));
    EXPECT_TRUE(std::filesystem::exists(prefix + "/etc/rsyslog.d/ringwatch.conf"));

    std::string analyze = find_program("systemd-analyze");
    if (analyze.empty())
        GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    // The Documentation= pages are looked up in the installed tree; without
    // man(1) they cannot be looked up at all.
    std::vector<std::string> args = {analyze, "verify"};
    if (find_program("man").empty())
        args.push_back("--man=no");
    args.push_back(unit);
    args.push_back(prefix + "/lib/systemd/system/ringwatch-fifo.service");
    command_result r = run_command(args, {{"MANPATH", prefix + "/share/man"}});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "") << describe(r);
}

TEST_F(install_test, manual_pages_render_without_warnings)
{
    const std::string root = dir / "root";
    ASSERT_NO_FATAL_FAILURE(install("/usr", root));
    std::string man = find_program("man");
    if (man.empty())
        GTEST_SKIP() << "man is not installed (package man-db)";
    for (const installed_file &f : expected_files) {
        if (f.path.compare(0, 14, "usr/share/man/") != 0 || !built(f))
            continue;
        for (const char *width : {"80", "60"}) {
            command_result r = run_command({man, "--warnings", "-E", "UTF-8", "-l", "-Tutf8", root + "/" + f.path},
                                           {{"MANWIDTH", width}});
            EXPECT_EQ(r.status, 0) << f.path << "\n" << describe(r);
            EXPECT_EQ(r.err, "") << f.path << " at width " << width;
            EXPECT_NE(plain_text(r.out).find("\nNAME\n"), std::string::npos) << f.path;
        }
    }
}

TEST_F(install_test, manual_pages_pass_mandoc_lint)
{
    std::string mandoc = find_program("mandoc");
    if (mandoc.empty())
        GTEST_SKIP() << "mandoc is not installed (package mandoc)";
    for (const installed_file &f : expected_files) {
        if (f.path.compare(0, 14, "usr/share/man/") != 0)
            continue;
        command_result r = run_command({mandoc, "-Tlint", "-Wwarning", source_of(f)});
        EXPECT_EQ(r.status, 0) << f.source << "\n" << describe(r);
        EXPECT_EQ(r.out + r.err, "") << f.source;
    }
}

// The FIFO between rsyslog and the monitor, made as at boot, below a root
// of the test's own.
TEST_F(install_test, tmpfiles_entry_makes_the_fifo)
{
    std::string tmpfiles = find_program("systemd-tmpfiles");
    if (tmpfiles.empty())
        GTEST_SKIP() << "systemd-tmpfiles is not installed (package systemd)";
    if (geteuid() != 0)
        GTEST_SKIP() << "the entry makes files owned by root, which needs root";
    const std::string root = dir / "root";
    ASSERT_TRUE(std::filesystem::create_directories(root + "/etc"));
    // Group names are looked up in the root's own /etc/group, which holds
    // this machine's groups and, as after the package's install, the
    // sysusers.d entry's.
    std::string sysusers = find_program("systemd-sysusers");
    if (sysusers.empty())
        GTEST_SKIP() << "systemd-sysusers is not installed (package systemd)";
    std::filesystem::copy_file("/etc/group", root + "/etc/group");
    std::filesystem::copy_file("/etc/passwd", root + "/etc/passwd");
    command_result r = run_command({sysusers, "--root=" + root, source_dir() + "/packaging/ringwatch-sip.sysusers"});
    ASSERT_EQ(r.status, 0) << describe(r);
    r = run_command({tmpfiles, "--create", "--root=" + root,
                                    source_dir() + "/packaging/ringwatch.tmpfiles"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "") << describe(r);
    struct stat st {};
    ASSERT_EQ(lstat((root + "/run/ringwatch/kmsg.fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(install_test, logrotate_reads_the_snippet)
{
    std::string logrotate = find_program("logrotate");
    if (logrotate.empty())
        GTEST_SKIP() << "logrotate is not installed (package logrotate)";
    // -d only reports what it would do; the state file is the test's own.
    // logrotate reads a snippet only if it belongs to root or to the user
    // running it, so it reads a copy: the source tree may be another user's.
    const std::string snippet = dir / "logrotate-ringwatch";
    ASSERT_TRUE(write_text(snippet, read_text(source_dir() + "/packaging/logrotate-ringwatch")));
    command_result r = run_command({logrotate, "-d", "-s", dir / "state", snippet});
    EXPECT_EQ(r.status, 0) << describe(r);
    std::string all = r.out + r.err;
    EXPECT_EQ(all.find("error:"), std::string::npos) << all;
    EXPECT_NE(all.find("rotating pattern: /var/log/ringwatch/ringwatch.log  weekly (8 rotations)"), std::string::npos)
        << all;
}

TEST_F(install_test, rsyslog_accepts_the_snippet)
{
    std::string rsyslogd = find_program("rsyslogd");
    if (rsyslogd.empty())
        GTEST_SKIP() << "rsyslogd is not installed (package rsyslog)";
    // -N1 checks the configuration and ends; nothing is started.
    command_result r = run_command({rsyslogd, "-N1", "-f", source_dir() + "/packaging/rsyslog-ringwatch.conf"});
    EXPECT_EQ(r.status, 0) << describe(r);
    std::string all = r.out + r.err;
    EXPECT_EQ(all.find("error"), std::string::npos) << all;
    EXPECT_NE(all.find("End of config validation run"), std::string::npos) << all;
}

} // namespace
