// fault_log_directory.cpp - the fault run of a log directory removed, replaced and read-only.

#include "soak.h"

#include <filesystem>

#include <sys/mount.h>
#include <sys/stat.h>

// The log directory removed, replaced by a file, and made read-only (a bind
// mount in the monitor's namespace), each time restored: calls made during a
// fault are not written, their targets' records still are, nothing is reported
// and the monitor goes on; after each restore the calls are logged again.
TEST_F(soak, log_directory_removed_replaced_and_read_only)
{
    daemon_run d;
    std::string logs = d.path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args, std::string("log 45 127.0.0.3\n")));
    ASSERT_TRUE(d.wait_ready());

    std::vector<call_id> to45, general;   // what the files should hold
    auto calls_logged = [&](const std::string &what) {
        std::vector<call_id> fed;
        feed(d, fresh_calls({"45", "48", "45", "48"}, &fed), 4);
        EXPECT_TRUE(wait_for_call(d, fed.back())) << what;
        for (const call_id &c : fed)
            (c.called == "45" ? to45 : general).push_back(c);
        fig.calls_logged += 4;
    };
    auto calls_not_logged = [&](const std::string &what) {
        std::vector<call_id> fed;
        feed(d, fresh_calls({"45", "48", "45", "48"}, &fed), 4);
        EXPECT_TRUE(wait_for_call(d, fed.back())) << what;
        // The target's record holds the last call to 45 all the same.
        EXPECT_TRUE(wait_for_call(d, fed[2], "127.0.0.3")) << what;
        fig.calls_in_faults += 4;
        EXPECT_TRUE(d.running()) << what;
        EXPECT_EQ(d.err(), "") << what;
    };
    auto check_files = [&](const std::string &what) {
        SCOPED_TRACE(what);
        expect_log(logs + "/ringwatch-127.0.0.3.log", to45);
        expect_log(logs + "/ringwatch.log", general);
    };

    calls_logged("before the faults");
    check_files("before the faults");

    // Removed, then made again (empty).
    std::filesystem::remove_all(logs);
    count_fault("log directory removed");
    calls_not_logged("directory removed");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    to45.clear();
    general.clear();
    calls_logged("directory made again");
    check_files("directory made again");

    // Replaced by a file, then put back.
    ASSERT_EQ(rename(logs.c_str(), (logs + ".saved").c_str()), 0);
    ASSERT_TRUE(write_file(logs, "not a directory\n"));
    count_fault("log directory replaced by a file");
    calls_not_logged("directory replaced by a file");
    EXPECT_EQ(read_file(logs), "not a directory\n");
    ASSERT_EQ(unlink(logs.c_str()), 0);
    ASSERT_EQ(rename((logs + ".saved").c_str(), logs.c_str()), 0);
    calls_logged("directory put back");
    check_files("directory put back");

    // Read-only where the monitor sees it (root writes through chmod 000).
    std::string path = logs;
    ASSERT_TRUE(in_mount_namespace(d.pid, [&] {
        return mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }));
    count_fault("log directory read-only");
    calls_not_logged("directory read-only");
    ASSERT_TRUE(in_mount_namespace(d.pid, [&] { return umount2(path.c_str(), 0) == 0; }));
    calls_logged("directory writable again");
    check_files("directory writable again");

    end_run(d);
    long r1, r2, r3;
    expect_only_call_reports(d.out(), &r1, &r2, &r3);
    EXPECT_EQ(r1, 7 * 4);
}
