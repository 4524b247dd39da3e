// ringwatch_soak.cpp - load and fault runs of the built monitor: the options,
// the file systems of the run, and main. The runs are load_run.cpp and the
// fault_*.cpp files; the pieces they share are named in soak.h.
//
// The real ringwatch, started through the end-to-end harness, gets a long
// mix of lines that ringwatch-sim writes as fast as it can, while clients on
// 127.0.0.2 to 127.0.0.9 query it, and then a series of injected faults:
// clients that reset, never read or flood the listener, a log directory that
// disappears or turns read-only, a full file system, a command that hangs and
// a FIFO writer that goes away. Every accepted call must be in its log files
// exactly once and in order, and the monitor must hold as many descriptors
// and as much memory at the end as near the start.
//
//   ringwatch_soak --short   the CI run, well under a minute
//   ringwatch_soak --long    a million lines in the load run
//   --lines N, --seed S      change the load run
//   --clients N              query clients in the load run (0 to 8, default 8)
//   --log-on-disk            the load's log files on the disk, not on a tmpfs
//   other options go to gtest
//
// Prints the figures at the end; exits non-zero when a check failed.

#include "soak.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

long load_lines = 50000;          // lines fed in the load run
unsigned load_seed = 20261218;
bool long_mode = false;
std::string full_fs_dir;          // a 64 KiB tmpfs in this process's mount namespace
std::string full_fs_why;          // why there is none
std::string load_fs_dir;          // a tmpfs for the load's log files; empty: the run's directory
int load_clients = 8;             // --clients N: query clients in the load run, on 127.0.0.2 on
bool log_on_disk = false;         // --log-on-disk: the load's log files in the run's directory
std::string soak_dir;             // holds both

namespace {

// This process's own mount namespace, with a 64 KiB tmpfs for the full file
// system and a large one for the load's log files (so that the sync behind
// every log line costs what the monitor does, not what the disk under other
// jobs does). Both go with the process. Must run before any thread starts.
void make_file_systems()
{
    char tmpl[] = "/tmp/ringwatch-soak.XXXXXX";
    if (!mkdtemp(tmpl)) {
        full_fs_why = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    soak_dir = tmpl;
    std::string full = soak_dir + "/full", load = soak_dir + "/load";
    if (mkdir(full.c_str(), 0755) < 0 || mkdir(load.c_str(), 0755) < 0 || unshare(CLONE_NEWNS) < 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        full_fs_why = std::string("private mount namespace: ") + std::strerror(errno);
        return;
    }
    if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0)
        full_fs_dir = full;
    else
        full_fs_why = std::string("mount tmpfs: ") + std::strerror(errno);
    if (!log_on_disk && mount("tmpfs", load.c_str(), "tmpfs", 0, "size=1g,mode=0755") == 0)
        load_fs_dir = load;
}

void remove_file_systems()
{
    if (soak_dir.empty())
        return;
    for (const std::string &dir : {full_fs_dir, load_fs_dir})
        if (!dir.empty())
            umount2(dir.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(soak_dir, ec);
}

}   // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest {argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--short") {
            long_mode = false;
            load_lines = 50000;
        } else if (a == "--long") {
            long_mode = true;
            load_lines = 1000000;
        } else if (a == "--log-on-disk") {
            log_on_disk = true;
        } else if ((a == "--lines" || a == "--seed" || a == "--clients") && i + 1 < argc) {
            unsigned long v = std::strtoul(argv[++i], nullptr, 10);
            if (a == "--clients")
                load_clients = static_cast<int>(std::min(8UL, v));
            else if (a == "--lines")
                load_lines = std::max(2000L, static_cast<long>(v));
            else
                load_seed = static_cast<unsigned>(v);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    make_file_systems();
    ::testing::InitGoogleTest(&n, rest.data());
    int rc = RUN_ALL_TESTS();
    remove_file_systems();
    print_figures(long_mode, load_seed);
    bool clean = fig.calls_lost == 0 && fig.calls_doubled == 0;
    if (rc != 0 || !clean)
        return 1;
    // 77: passed, but not all of it ran (ctest's SKIP_RETURN_CODE).
    return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? 77 : 0;
}
