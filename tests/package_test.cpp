// Tests of the Debian package. Each builds it with dpkg-buildpackage from a
// copy of the source tree under /tmp, then checks it with the tool that
// reads it: lintian, readelf, cmp, and dpkg itself, which installs, removes,
// purges and installs the package again inside a chroot over an overlay of
// this machine's root, so that every change lands in the test's directory.
// A test whose tools are missing is skipped and says so.
#include "command.h"
#include "harness.h"
#include "package_build.h"

#include <algorithm>

#include <grp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class package_test : public ::testing::Test {
protected:
    temp_dir dir;

    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_FALSE(source_dir().empty());
        std::string missing = missing_package_tools();
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    // Builds the package from a copy of the source tree at dir/where (or
    // from the tree already there); the .deb, .buildinfo and .changes files
    // land beside it. Returns the directory that holds them.
    std::string build_package(const std::string &where)
    {
        const std::string tree = dir / where;
        command_result r = ::build_package(tree);
        EXPECT_EQ(r.status, 0) << "dpkg-buildpackage in " << tree << "\n" << describe(r);
        return std::filesystem::path(tree).parent_path().string();
    }
};

TEST_F(package_test, two_builds_from_different_paths_give_the_same_bytes)
{
    // Both from one copy, which no one edits meanwhile.
    copy_source_tree(dir / "one/ringwatch");
    fs::create_directories(dir / "second/place");
    fs::copy(dir / "one/ringwatch", dir / "second/place/ringwatch-0.1.0",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string one = build_package("one/ringwatch");
    const std::string two = build_package("second/place/ringwatch-0.1.0");
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> debs = files_ending(one, ".deb");
    ASSERT_FALSE(debs.empty()) << "no .deb in " << one;
    std::vector<std::string> others = files_ending(two, ".deb");
    ASSERT_EQ(others.size(), debs.size());
    for (std::size_t i = 0; i < debs.size(); i++) {
        EXPECT_EQ(fs::path(debs[i]).filename(), fs::path(others[i]).filename());
        if (read_text(debs[i]) == read_text(others[i]))
            continue;
        // Say which members differ: the md5sums of the files, and the
        // control fields.
        command_result a = run_command({"dpkg-deb", "-I", debs[i], "md5sums", "control"});
        command_result b = run_command({"dpkg-deb", "-I", others[i], "md5sums", "control"});
        ADD_FAILURE() << debs[i] << " and " << others[i] << " differ\n" << a.out << "---\n" << b.out;
    }
}

TEST_F(package_test, lintian_finds_nothing_and_every_binary_is_hardened)
{
    if (find_program("lintian").empty() || find_program("readelf").empty())
        GTEST_SKIP() << "lintian or readelf is not installed (packages lintian, binutils)";
    const std::string out = build_package("tree/ringwatch");
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> changes = files_ending(out, ".changes");
    ASSERT_EQ(changes.size(), 1u) << "no .changes in " << out;

    // Overridden tags (O:, each with its reason in the override file) are
    // shown but allowed; any other tag, info and pedantic ones included, is
    // a finding.
    command_result r = run_command({"lintian", "--pedantic", "-I", "--show-overrides", changes[0]});
    EXPECT_EQ(r.status, 0) << describe(r);
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_TRUE(line.compare(0, 3, "O: ") == 0 || line.compare(0, 3, "N: ") == 0) << line;

    const std::string deb = main_deb(out);
    ASSERT_FALSE(deb.empty()) << "no ringwatch_*.deb in " << out;
    const std::string root = dir / "root";
    r = run_command({"dpkg-deb", "-x", deb, root});
    ASSERT_EQ(r.status, 0) << describe(r);
    int binaries = 0;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || read_text(e.path().string()).compare(0, 4, "\177ELF") != 0)
            continue;
        binaries++;
        const std::string path = e.path().string();
        std::string header = run_command({"readelf", "-hldW", path}).out;
        std::string symbols = run_command({"readelf", "--dyn-syms", "-W", path}).out;
        const std::string name = path.substr(root.size());
        EXPECT_NE(header.find("DYN (Position-Independent Executable file)"), std::string::npos) << name << ": PIE";
        EXPECT_NE(header.find("GNU_RELRO"), std::string::npos) << name << ": relro";
        EXPECT_NE(header.find("BIND_NOW"), std::string::npos) << name << ": bindnow";
        EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos) << name << ": stack protector";
        EXPECT_NE(symbols.find("_chk@"), std::string::npos) << name << ": fortify";
    }
    EXPECT_GT(binaries, 0) << "no binary in " << deb;
}

// ---- installing in a chroot over an overlay of this machine's root ----

// Runs argv in a chroot into an overlay whose lower layer is this machine's
// root and whose upper layer is dir/upper, in a mount namespace of its own
// with a /dev of a few devices and its own /proc. dpkg and the maintainer
// scripts run for real, and every file they write, change or remove lands
// in dir/upper. systemd does not run as init inside the chroot (the
// overlay's /run is the root file system's, not the running system's), so
// the scripts start and stop nothing.
command_result run_in_overlay(const temp_dir &dir, const std::vector<std::string> &argv)
{
    static const char script[] = R"(set -e
upper=$1 work=$2 root=$3
shift 3
mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$work" "$root"
mount -t tmpfs -o mode=0755 tmpfs "$root/dev"
for d in null zero full random urandom; do
    : >"$root/dev/$d"
    mount --bind "/dev/$d" "$root/dev/$d"
done
mount -t proc proc "$root/proc"
exec chroot "$root" "$@"
)";
    for (const char *d : {"upper", "work", "root"})
        fs::create_directories(dir / d);
    std::vector<std::string> args = {"unshare", "--mount", "sh", "-c", script, "sh",
                                     dir / "upper", dir / "work", dir / "root"};
    args.insert(args.end(), argv.begin(), argv.end());
    return run_command(args, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                              {"DEBIAN_FRONTEND", "noninteractive"},
                              {"LC_ALL", "C"}});
}

enum class kind { file, dir, link, fifo };

// What the package puts down, and whether it stays after "dpkg --remove":
// conffiles, the enablement symlink and what the monitor made at run time
// stay until a purge, which leaves nothing.
struct package_path {
    const char *path;   // relative to the root
    kind type;
    bool after_remove;
};

const package_path package_paths[] = {
    {"usr/sbin/ringwatch", kind::file, false},
    {"usr/sbin/ringwatch-mqtt", kind::file, false},
    {"usr/lib/systemd/system/ringwatch-mqtt.service", kind::file, false},
    {"usr/bin/ringwatch-check", kind::file, false},
    {"usr/bin/ringwatch-query", kind::file, false},
    {"usr/bin/ringwatch-sim", kind::file, false},
    {"usr/lib/systemd/system/ringwatch.service", kind::file, false},
    {"usr/lib/systemd/system/ringwatch-fifo.service", kind::file, false},
    {"usr/lib/tmpfiles.d/ringwatch.conf", kind::file, false},
    {"usr/share/man/man8/ringwatch.8.gz", kind::file, false},
    {"usr/share/doc/ringwatch/copyright", kind::file, false},
    {"etc/rsyslog.d/ringwatch.conf", kind::file, true},
    {"etc/logrotate.d/ringwatch", kind::file, true},
    {"etc/ringwatch-mqtt.conf", kind::file, true},
    {"etc/systemd/system/multi-user.target.wants/ringwatch.service", kind::link, true},
    {"var/log/ringwatch", kind::dir, true},
    {"run/ringwatch/kmsg.fifo", kind::fifo, true},
};

// Present with the right type in the upper layer, that is put there by dpkg
// or a maintainer script.
::testing::AssertionResult present(const std::string &upper, const package_path &p)
{
    struct stat st {};
    const std::string path = upper + "/" + p.path;
    if (lstat(path.c_str(), &st) < 0)
        return ::testing::AssertionFailure() << p.path << " is missing";
    bool ok = (p.type == kind::file && S_ISREG(st.st_mode)) || (p.type == kind::dir && S_ISDIR(st.st_mode)) ||
              (p.type == kind::link && S_ISLNK(st.st_mode)) || (p.type == kind::fifo && S_ISFIFO(st.st_mode));
    if (!ok)
        return ::testing::AssertionFailure() << p.path << " has mode " << std::oct << st.st_mode;
    return ::testing::AssertionSuccess();
}

// Every path of the upper layer whose name holds "ringwatch".
std::vector<std::string> ringwatch_paths(const std::string &upper)
{
    std::vector<std::string> found;
    for (const auto &e : fs::recursive_directory_iterator(upper))
        if (e.path().filename().string().find("ringwatch") != std::string::npos)
            found.push_back(e.path().string().substr(upper.size()));
    return found;
}

TEST_F(package_test, installs_removes_purges_and_installs_again_in_a_chroot)
{
    REQUIRE_NAMESPACES();
    if (find_program("unshare").empty() || find_program("chroot").empty())
        GTEST_SKIP() << "unshare or chroot is not installed (packages util-linux, coreutils)";
    command_result probe = run_in_overlay(dir, {"true"});
    if (probe.status != 0)
        GTEST_SKIP() << "cannot mount an overlay of / here\n" << describe(probe);

    const std::string out = build_package("tree/ringwatch");
    ASSERT_FALSE(HasFailure());
    const std::string deb = main_deb(out);
    ASSERT_FALSE(deb.empty()) << "no ringwatch_*.deb in " << out;
    const std::string upper = dir / "upper";

    // dpkg speaks up only on trouble; "warning" covers its complaints about
    // files or directories it could not remove.
    auto dpkg = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"dpkg"};
        argv.insert(argv.end(), args.begin(), args.end());
        command_result r = run_in_overlay(dir, argv);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << describe(r);
    };
    auto check_installed = [&](const char *step) {
        SCOPED_TRACE(step);
        for (const package_path &p : package_paths)
            EXPECT_TRUE(present(upper, p));
        struct stat st {};
        ASSERT_EQ(stat((upper + "/var/log/ringwatch").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        const group *adm = getgrnam("adm");
        if (adm) {
            EXPECT_EQ(st.st_gid, adm->gr_gid);
        }
        EXPECT_EQ(read_text(upper + "/var/lib/dpkg/info/ringwatch.conffiles"),
                  "/etc/logrotate.d/ringwatch\n/etc/ringwatch-mqtt.conf\n/etc/rsyslog.d/ringwatch.conf\n");
        // the MQTT publisher's settings, which its group reads and no one else
        ASSERT_EQ(stat((upper + "/etc/ringwatch-mqtt.conf").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_NE(("\n" + read_text(upper + "/etc/group")).find("\nringwatch-mqtt:x:" + std::to_string(st.st_gid) + ":"),
                  std::string::npos)
            << "the group of /etc/ringwatch-mqtt.conf is not ringwatch-mqtt";
        command_result r = run_in_overlay(dir, {"/usr/sbin/ringwatch", "--version"});
        EXPECT_EQ(r.status, 0) << describe(r);
    };

    dpkg({"--install", deb});
    check_installed("after the first install");

    // The same version again takes the upgrade path of the scripts.
    dpkg({"--install", deb});
    check_installed("after installing over itself");

    dpkg({"--remove", "ringwatch"});
    for (const package_path &p : package_paths) {
        if (p.after_remove)
            EXPECT_TRUE(present(upper, p)) << "after remove";
        else
            EXPECT_FALSE(present(upper, p)) << "after remove";
    }

    // What the monitor would have made while it ran goes with the purge.
    ASSERT_TRUE(write_text(upper + "/var/log/ringwatch/ringwatch.log", "2026/12/18 16:31:39 0301 45\n"));
    ASSERT_TRUE(write_text(upper + "/var/log/ringwatch/ringwatch.log.1.gz", ""));
    ASSERT_TRUE(write_text(upper + "/run/ringwatch.pid", "4242\n"));
    dpkg({"--purge", "ringwatch"});
    std::vector<std::string> left = ringwatch_paths(upper);
    EXPECT_TRUE(left.empty()) << "left behind by the purge:\n" << ::testing::PrintToString(left);

    dpkg({"--install", deb});
    check_installed("after installing again");
}

} // namespace
