// fault_full_file_system.cpp - the fault run of a full file system under the log directory.

#include "soak.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

// A full file system under the log directory (a 64 KiB tmpfs): the monitor
// stays alive, reports nothing and leaves no torn line, not even where a line
// would half fit; once a filler file is gone, it logs again.
TEST_F(soak, full_file_system)
{
    if (full_fs_dir.empty())
        GTEST_SKIP() << "no tmpfs for the log directory: " << full_fs_why;
    std::string logs = full_fs_dir;
    std::string general_path = logs + "/ringwatch.log";

    // The general file from earlier runs, 4 bytes short of a page: a call's
    // line fits only in part.
    std::string old;
    std::vector<call_id> general;
    for (int k = 0; k < 124; ++k) {
        std::string caller = "0" + std::to_string(90000000 + k);
        old += "2026/01/01 00:00:00 " + caller + " 48\n";
        general.push_back({caller, "48"});
    }
    ASSERT_EQ(old.size(), 4092u);
    ASSERT_TRUE(write_file(general_path, old));

    daemon_run d;
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args, std::string("log 45 127.0.0.3\nlog 46 127.0.0.5\n")));
    ASSERT_TRUE(d.wait_ready());

    std::vector<call_id> to45, to46;
    std::vector<call_id> fed;
    feed(d, fresh_calls({"46", "46"}, &fed), 2);
    ASSERT_TRUE(wait_for_call(d, fed.back()));
    to46 = fed;
    fig.calls_logged += 2;

    // Fill it up.
    std::string filler = logs + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string page(4096, 'f');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    count_fault("log file system full");

    // Calls to 45 (an empty file: nothing fits) and to 48 (a line that would
    // half fit): the writes fail, the monitor goes on.
    fed.clear();
    feed(d, fresh_calls({"45", "48", "45", "48", "48"}, &fed), 5);
    EXPECT_TRUE(wait_for_call(d, fed.back()));
    EXPECT_TRUE(wait_for_call(d, fed[2], "127.0.0.3"));   // the record is kept all the same
    fig.calls_in_faults += 5;
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.err(), "");
    EXPECT_EQ(read_file(general_path).size(), 4092u) << "a torn line was left in the general file";
    EXPECT_EQ(read_file(logs + "/ringwatch-127.0.0.3.log"), "");

    // Room again.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    fed.clear();
    feed(d, fresh_calls({"45", "46", "48", "45", "48"}, &fed), 5);
    EXPECT_TRUE(wait_for_call(d, fed.back()));
    for (const call_id &c : fed)
        (c.called == "45" ? to45 : c.called == "46" ? to46 : general).push_back(c);
    fig.calls_logged += 5;
    end_run(d);

    expect_log(general_path, general);
    expect_log(logs + "/ringwatch-127.0.0.3.log", to45);
    expect_log(logs + "/ringwatch-127.0.0.5.log", to46);
    long r1, r2, r3;
    expect_only_call_reports(d.out(), &r1, &r2, &r3);
    EXPECT_EQ(r1, 12);
}
