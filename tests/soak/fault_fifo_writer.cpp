// fault_fifo_writer.cpp - the fault run of a FIFO writer that goes away, and a restart.

#include "soak.h"

#include <sys/stat.h>

#ifndef RINGWATCH_SOURCE_DIR
#error "RINGWATCH_SOURCE_DIR must name the source tree"
#endif

// The FIFO's writers go away, one in the middle of a line: "unexpected EOF"
// (standard error and LOG_ERR) and exit status 1, the half line unhandled.
// Started again as the unit's restart policy does, the monitor empties the
// target files, keeps the general one and logs again.
TEST_F(soak, fifo_writer_goes_away_and_a_restart)
{
    std::string unit = read_file(std::string(RINGWATCH_SOURCE_DIR) + "/packaging/ringwatch.service");
    EXPECT_TRUE(unit.find("\nRestart=always\n") != std::string::npos ||
                unit.find("\nRestart=on-failure\n") != std::string::npos)
        << "the systemd unit does not start the monitor again";

    daemon_run d;
    std::string logs = d.path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> args = {"-log-to-syslog", "-syslog-fifo", d.fifo, "-port", std::to_string(d.port), logs};
    std::string config = "log 45 127.0.0.3\n";
    ASSERT_TRUE(d.start(args, config));
    ASSERT_TRUE(d.wait_ready());
    std::vector<call_id> fed;
    std::string half = fresh_caller();
    feed(d, fresh_calls({"45", "48"}, &fed) + "raw Dec 18 16:50:01 localhost kernel: isdn_net: call from " + half +
                ",1,0 -> 48",
         3);
    EXPECT_TRUE(wait_for([&] { return read_file(logs + "/ringwatch.log").find(fed[1].caller) != std::string::npos; },
                         10000));
    d.close_writer();
    count_fault("FIFO writer gone");
    EXPECT_EQ(d.wait_exit(10000), 1);
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
    bool eof_logged = false;
    for (const std::string &line : d.syslog_lines()) {
        auto m = parse_syslog(line);
        if (m && m->priority == 11 && m->tag == "ringwatch[" + std::to_string(d.pid) + "]" &&
            m->text == "unexpected EOF")
            eof_logged = true;
        EXPECT_TRUE(!m || m->text.find(half) == std::string::npos) << "the half line was handled";
    }
    EXPECT_TRUE(eof_logged) << "no \"unexpected EOF\" at LOG_ERR";
    expect_log(logs + "/ringwatch-127.0.0.3.log", {fed[0]});
    expect_log(logs + "/ringwatch.log", {fed[1]});

    // Started again.
    ASSERT_TRUE(d.start(args, config));
    ASSERT_TRUE(d.wait_ready());
    EXPECT_EQ(read_file(logs + "/ringwatch-127.0.0.3.log"), "");
    std::vector<call_id> again;
    feed(d, fresh_calls({"45", "48"}, &again), 2);
    EXPECT_TRUE(wait_for_call(d, again.back()));
    end_run(d);
    expect_log(logs + "/ringwatch-127.0.0.3.log", {again[0]});
    expect_log(logs + "/ringwatch.log", {fed[1], again[1]});
    fig.calls_logged += 4;
}
