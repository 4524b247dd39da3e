// feed_test.cpp - the FIFO writer against a real FIFO: no reader, a full
// pipe, drops counted, order kept; and one line per call.

#include "calls.h"
#include "sipmsg.h"
#include "config.h"
#include "feed.h"

#include <re.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the FIFO writer with both ends in the test process: the feed writes, and the fixture's
// reader takes the lines out again. Whether that reader is open, absent or full decides if a line
// goes through, waits in the queue or is dropped, and feed_pending and feed_dropped show which.
// libre is up before feed_init and goes down after feed_close. The last two tests look at the step
// before the writer: decoded INVITEs given to call_seen, and call_is_new with made-up times.
constexpr std::size_t PIPE_SIZE = 4096;   // the smallest the kernel allows

class FeedTest : public testing::Test {
protected:
    std::string dir, fifo;
    // -1 while no reader is open. A test that closes it must set it back, or TearDown closes the
    // same number again.
    int reader = -1;

    void SetUp() override
    {
        ASSERT_EQ(libre_init(), 0);
        char name[] = "/tmp/ringwatch-sip-feed.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        fifo = dir + "/kmsg.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    void TearDown() override
    {
        feed_close();
        if (reader >= 0)
            close(reader);
        // rmdir takes only an empty directory, so the FIFO goes first.
        unlink(fifo.c_str());
        rmdir(dir.c_str());
        libre_close();
    }
    void open_reader()
    {
        // Non-blocking, so that the open does not wait for a writer and drain() ends when the pipe
        // is empty instead of hanging.
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, static_cast<int>(PIPE_SIZE)), 0);
    }
    // Everything the pipe holds now, as lines.
    std::vector<std::string> drain()
    {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        std::vector<std::string> lines;
        std::size_t start = 0, end;
        while ((end = text.find('\n', start)) != std::string::npos) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        // start is just past the last newline; text left after it is part of a line. "a\nb" gives
        // start 2 and size 3.
        EXPECT_EQ(start, text.size()) << "a line cut in two";
        return lines;
    }

    // What the feed says (on standard error) between these two.
    std::string err_path;
    int saved_stderr = -1;
    void capture_stderr()
    {
        err_path = dir + "/stderr";
        std::fflush(stderr);
        saved_stderr = dup(2);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(err, 0);
        dup2(err, 2);
        close(err);
    }
    std::string captured()
    {
        std::fflush(stderr);
        dup2(saved_stderr, 2);
        close(saved_stderr);
        std::string text;
        if (std::FILE *f = std::fopen(err_path.c_str(), "r")) {
            char buf[512];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                text.append(buf, n);
            std::fclose(f);
        }
        unlink(err_path.c_str());
        return text;
    }
};

void write_line(const std::string &text)
{
    std::string line = text + "\n";
    feed_write(line.data(), line.size());
}

// The five-digit field keeps the lines equally long, 63 characters and a newline, which the pipe
// arithmetic below relies on.
std::string numbered(int i)
{
    char buf[100];
    std::snprintf(buf, sizeof buf, "Dec  8 09:05:07 box kernel: isdn_net: call from %05d,1,0 -> 45", i);
    return buf;
}

TEST_F(FeedTest, LinesWaitForAReaderAndArriveInOrder)
{
    feed_init(fifo.c_str(), 10);
    for (int i = 0; i < 3; i++)
        write_line(numbered(i));
    EXPECT_EQ(feed_pending(), 3u);

    open_reader();
    EXPECT_EQ(feed_flush(), 0u);
    write_line(numbered(3));
    EXPECT_EQ(drain(), (std::vector<std::string>{numbered(0), numbered(1), numbered(2), numbered(3)}));
    EXPECT_EQ(feed_dropped(), 0u);
}

TEST_F(FeedTest, FullPipeQueuesThenDropsAndCounts)
{
    open_reader();
    feed_init(fifo.c_str(), 5);
    const int lines = static_cast<int>(PIPE_SIZE / (numbered(0).size() + 1)) + 5 + 7;
    for (int i = 0; i < lines; i++)
        write_line(numbered(i));
    EXPECT_EQ(feed_pending(), 5u);
    EXPECT_EQ(feed_dropped(), 7u);

    // What the pipe took, then the queue once there is room: in order, the
    // dropped ones (the newest) missing.
    std::vector<std::string> got = drain();
    EXPECT_EQ(feed_flush(), 0u);
    std::vector<std::string> rest = drain();
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(lines - 7));
    for (std::size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], numbered(static_cast<int>(i)));
}

TEST_F(FeedTest, ReaderThatGoesAwayAndComesBack)
{
    open_reader();
    feed_init(fifo.c_str(), 10);
    write_line(numbered(0));
    EXPECT_EQ(drain(), std::vector<std::string>{numbered(0)});
    close(reader);
    reader = -1;
    write_line(numbered(1));     // EPIPE: waits
    write_line(numbered(2));
    EXPECT_EQ(feed_pending(), 2u);
    open_reader();
    EXPECT_EQ(feed_flush(), 0u);
    EXPECT_EQ(drain(), (std::vector<std::string>{numbered(1), numbered(2)}));
}

// While the FIFO has no reader the feed keeps trying to open it, and says
// so once, not at every try.
TEST_F(FeedTest, NoReaderIsSaidOnceWhileTheOpenIsRetried)
{
    capture_stderr();
    feed_init(fifo.c_str(), 10);
    struct tmr stop;
    tmr_init(&stop);
    tmr_start(&stop, 1000, [](void *) { re_cancel(); }, nullptr);   // some ten tries of the open
    re_main(nullptr);
    tmr_cancel(&stop);
    EXPECT_EQ(captured(), "ringwatch-sip: " + fifo + " has no reader; calls wait\n");
}

// Ends re_main once no line waits (checked every 10 ms by the timer arg).
void stop_when_written(void *arg)
{
    if (feed_pending() == 0)
        re_cancel();
    else
        tmr_start(static_cast<struct tmr *>(arg), 10, stop_when_written, arg);
}

// A reader that stops reading: the pipe fills, then the queue, and the
// calls beyond are dropped with one message; once it reads again the feed's
// timer writes what waits and says how many were dropped.
TEST_F(FeedTest, AFullQueueIsSaidOnceAndItsDropsCountedOnceTheReaderIsBack)
{
    open_reader();
    capture_stderr();
    feed_init(fifo.c_str(), 2);
    for (int i = 0; feed_dropped() < 3 && i < 1000; i++)
        write_line(numbered(i));
    ASSERT_EQ(feed_dropped(), 3u);
    ASSERT_EQ(feed_pending(), 2u);

    drain();
    struct tmr check, stop;
    tmr_init(&check);
    tmr_init(&stop);
    tmr_start(&stop, 5000, [](void *) { re_cancel(); }, nullptr);
    tmr_start(&check, 0, stop_when_written, &check);
    re_main(nullptr);
    tmr_cancel(&check);
    tmr_cancel(&stop);
    EXPECT_EQ(feed_pending(), 0u);
    EXPECT_EQ(captured(), "ringwatch-sip: " + fifo + " is full; calls wait\n"
                          "ringwatch-sip: queue full (2 call lines): dropping calls until the monitor reads again\n"
                          "ringwatch-sip: 3 call lines dropped while the queue was full\n");
}

// Whether the FIFO has a writer, as its reader sees it: without one a read
// gives end of file, with one (and nothing written) it would block.
bool has_writer(int fd)
{
    char c;
    return read(fd, &c, 1) < 0 && errno == EAGAIN;
}

int late_reader = -1;

void open_late_reader(void *path)
{
    late_reader = open(static_cast<const char *>(path), O_RDONLY | O_NONBLOCK);
}

// Ends re_main once the late reader sees a writer (checked every 10 ms by the timer arg).
void stop_when_opened(void *arg)
{
    if (late_reader >= 0 && has_writer(late_reader))
        re_cancel();
    else
        tmr_start(static_cast<struct tmr *>(arg), 10, stop_when_opened, arg);
}

// A monitor that comes after the feed, with no call yet: its open of the
// FIFO returns only once a writer opens it, so the feed keeps opening it
// while no line waits, and the monitor does not wait for the first call.
TEST_F(FeedTest, AReaderThatComesLaterFindsTheFifoOpenedWithoutACall)
{
    feed_init(fifo.c_str(), 10);
    struct tmr reader_comes, check, stop;
    tmr_init(&reader_comes);
    tmr_init(&check);
    tmr_init(&stop);
    // After some five tries of the open, all in vain.
    tmr_start(&reader_comes, 500, open_late_reader, const_cast<char *>(fifo.c_str()));
    tmr_start(&check, 10, stop_when_opened, &check);
    tmr_start(&stop, 3000, [](void *) { re_cancel(); }, nullptr);
    re_main(nullptr);
    tmr_cancel(&reader_comes);
    tmr_cancel(&check);
    tmr_cancel(&stop);
    reader = late_reader;
    late_reader = -1;
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(has_writer(reader)) << "the feed gave up opening the FIFO";
}

TEST_F(FeedTest, MissingFifoQueues)
{
    feed_init((dir + "/absent").c_str(), 2);
    write_line(numbered(0));
    write_line(numbered(1));
    write_line(numbered(2));
    EXPECT_EQ(feed_pending(), 2u);
    EXPECT_EQ(feed_dropped(), 1u);
}

// A decoded INVITE from its text, as both modes see one.
struct sip_msg *decode(const std::string &text)
{
    // The caller owns the message and gives it back with mem_deref.
    return decode_sip(text.data(), text.size());
}

std::string invite(const std::string &call_id, const std::string &branch, const std::string &to_tag = "")
{
    return "INVITE sip:456@pbx SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=" + branch + "\r\n"
           "From: \"Bob\" <sip:+4930111@provider>;tag=f1\r\n"
           "To: <sip:+4930123456@provider>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n"
           "Call-ID: " + call_id + "\r\n"
           "CSeq: 1 INVITE\r\n"
           "Content-Length: 0\r\n\r\n";
}

TEST_F(FeedTest, OneCallGivesOneLine)
{
    feed_config cfg;
    cfg.country_code = "49";
    cfg.numbers = {{"+4930123456", "456"}};
    calls_init(&cfg);
    calls_forget_all();
    open_reader();
    feed_init(fifo.c_str(), 10);

    const std::string texts[] = {
        invite("a@x", "z9hG4bK1"),
        invite("a@x", "z9hG4bK1"),          // retransmission
        invite("a@x", "z9hG4bK2"),          // another branch of the forked call
        invite("a@x", "z9hG4bK3", "t1"),    // re-INVITE
        invite("b@x", "z9hG4bK4"),          // the next call
    };
    for (const std::string &t : texts) {
        struct sip_msg *msg = decode(t);
        ASSERT_NE(msg, nullptr);
        call_seen(msg);
        mem_deref(msg);
    }
    std::vector<std::string> got = drain();
    ASSERT_EQ(got.size(), 2u);
    for (const std::string &line : got)
        EXPECT_NE(line.find(" kernel: isdn_net: call from 30111,1,0 -> 456"), std::string::npos) << line;
}

TEST(CallMemory, ForgetsOldAndOldestCalls)
{
    calls_forget_all();
    EXPECT_TRUE(call_is_new("a", 1, 1000));
    EXPECT_FALSE(call_is_new("a", 1, 1000 + CALL_MEMORY_SECONDS));
    // The limit itself still counts as remembered, one second more does not. The repeat just
    // before did not renew the time, or this would be false.
    EXPECT_TRUE(call_is_new("a", 1, 1001 + CALL_MEMORY_SECONDS));

    calls_forget_all();
    // All get the same time, so that only the number of calls can push one out, not its age.
    for (std::size_t i = 0; i < MAX_CALLS; i++) {
        std::string id = "c" + std::to_string(i);
        EXPECT_TRUE(call_is_new(id.data(), id.size(), 5000));
    }
    EXPECT_FALSE(call_is_new("c1", 2, 5000));
    EXPECT_TRUE(call_is_new("new", 3, 5000));    // pushes out c0, the oldest
    EXPECT_TRUE(call_is_new("c0", 2, 5000));
}

} // namespace
