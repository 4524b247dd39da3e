// queue_test.cpp - the calls on disk: what a restart finds, and which call
// a full queue drops.
#include "queue.h"

#include "command.h"

#include <gtest/gtest.h>

namespace {

std::string line(int i)
{
    return "0301" + std::to_string(i) + " 45 2027-01-02T13:52:47+01:00";
}

TEST(queue, a_restart_finds_the_calls_not_yet_acknowledged_in_order)
{
    temp_dir dir;
    std::string error;
    call_queue q;
    ASSERT_EQ(queue_load(&q, dir.path, 10, &error), 0) << error;
    EXPECT_TRUE(q.lines.empty());
    for (int i = 1; i <= 3; i++)
        queue_push(&q, line(i));
    q.head_in_flight = true;
    queue_pop(&q);   // the first one's PUBACK
    EXPECT_FALSE(q.head_in_flight);

    call_queue again;
    ASSERT_EQ(queue_load(&again, dir.path, 10, &error), 0) << error;
    EXPECT_EQ(std::vector<std::string>(again.lines.begin(), again.lines.end()),
              (std::vector<std::string>{line(2), line(3)}));
    EXPECT_EQ(read_text(dir / "queue"), line(2) + "\n" + line(3) + "\n");
}

TEST(queue, a_damaged_file_keeps_its_calls)
{
    temp_dir dir;
    ASSERT_TRUE(write_text(dir / "queue", line(1) + "\ngarbage\n" + line(2) + "\n" + line(3).substr(0, 20)));
    call_queue q;
    std::string error;
    testing::internal::CaptureStderr();
    ASSERT_EQ(queue_load(&q, dir.path, 10, &error), 0) << error;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ringwatch-mqtt: " + dir / "queue" + ": 2 lines that are no calls dropped\n");
    EXPECT_EQ(std::vector<std::string>(q.lines.begin(), q.lines.end()), (std::vector<std::string>{line(1), line(2)}));
    EXPECT_EQ(read_text(dir / "queue"), line(1) + "\n" + line(2) + "\n");
}

// The oldest call goes, but not the one the library holds in flight: it
// will be sent again after a reconnect, and its PUBACK removes the head.
TEST(queue, full_drops_the_oldest_not_in_flight)
{
    temp_dir dir;
    std::string error;
    call_queue q;
    ASSERT_EQ(queue_load(&q, dir.path, 3, &error), 0) << error;
    for (int i = 1; i <= 3; i++)
        queue_push(&q, line(i));
    queue_push(&q, line(4));
    EXPECT_EQ(std::vector<std::string>(q.lines.begin(), q.lines.end()),
              (std::vector<std::string>{line(2), line(3), line(4)}));
    q.head_in_flight = true;
    queue_push(&q, line(5));
    EXPECT_EQ(std::vector<std::string>(q.lines.begin(), q.lines.end()),
              (std::vector<std::string>{line(2), line(4), line(5)}));
    EXPECT_EQ(q.dropped, 2u);
    EXPECT_EQ(read_text(dir / "queue"), line(2) + "\n" + line(4) + "\n" + line(5) + "\n");
}

} // namespace
