// fault_clients.cpp - the fault run of misbehaving clients and a flooded listener.

#include "soak.h"

#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Clients that reset, never read, send without reading, and a flood beyond the
// listener's backlog while a command holds up the loop; calls go on arriving.
TEST_F(soak, misbehaving_clients_and_a_flooded_listener)
{
    daemon_run d;
    std::string logs = d.path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args, std::string("log 45 127.0.0.3\nexec 51 * sleep 2\nexec 52 * true\n")));
    ASSERT_TRUE(d.wait_ready());

    // Every path once (a command too) before the descriptors and memory are taken.
    std::vector<call_id> fed;
    feed(d, fresh_calls({"45", "52", "48"}, &fed), 3);
    ASSERT_TRUE(wait_for_call(d, fed.back()));
    ASSERT_TRUE(wait_for_call(d, fed.front(), "127.0.0.3"));
    int fds_start = fd_count(d.pid);
    long rss_start = rss_kb(d.pid);

    // Calls keep coming while the clients misbehave.
    std::string items;
    long lines = 0;
    for (int k = 0; k < 300; ++k) {
        items += fresh_calls({k % 3 ? "48" : "45"}, &fed);
        items += "sleep 3\n";
        ++lines;
    }
    std::thread feeder([&] { feed(d, items, lines); });

    std::atomic<long> resets {0}, silent {0}, talkers {0};
    std::vector<int> held;   // never read, closed at the end
    std::mutex held_lock;
    std::vector<std::thread> bad_clients;
    for (int k = 0; k < 4; ++k)
        bad_clients.emplace_back([&, k] {
            std::string from = "127.0.0." + std::to_string(2 + k * 2);
            for (int n = 0; n < 100; ++n) {
                int fd = connect_from(d.port, from, 5000);
                if (fd < 0)
                    continue;
                if (n % 4 == 3) {
                    // Connects and never reads.
                    std::lock_guard<std::mutex> g(held_lock);
                    held.push_back(fd);
                    ++silent;
                    continue;
                }
                if (n % 4 == 2) {
                    // Sends what the monitor never reads, then goes.
                    std::string junk(65536, 'j');
                    (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    ++talkers;
                } else {
                    ++resets;
                }
                if (n % 2)
                    sleep_ms(1);
                linger lg {1, 0};   // close with a reset
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                close(fd);
            }
        });
    for (std::thread &t : bad_clients)
        t.join();
    feeder.join();
    count_fault("client reset (SO_LINGER 0)", resets);
    count_fault("client never reads", silent);
    count_fault("client sends 64 KiB and resets", talkers);
    ASSERT_TRUE(wait_for_call(d, fed.back()));

    // A command holds up the loop; meanwhile many clients connect at once,
    // more than the backlog of 5 holds, and calls queue up in the FIFO.
    std::vector<call_id> stall;
    feed(d, fresh_calls({"51"}, &stall), 1);
    fed.push_back(stall[0]);
    EXPECT_TRUE(wait_for([&] { return has_child(d.pid); }, 5000)) << "the command did not start";
    long overflows = tcp_ext("ListenOverflows"), cookies = tcp_ext("SyncookiesSent");
    constexpr int flood = 60;
    std::vector<int> socks;
    for (int k = 0; k < flood; ++k) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + k % 8);
        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(static_cast<uint16_t>(d.port));
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
            (connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) == 0 || errno == EINPROGRESS))
            socks.push_back(fd);
        else if (fd >= 0)
            close(fd);
    }
    count_fault("flood connection beyond the backlog", static_cast<long>(socks.size()));
    std::vector<call_id> behind;
    feed(d, fresh_calls({"45", "48", "45"}, &behind), 3);
    fed.insert(fed.end(), behind.begin(), behind.end());

    // The flood clients wait up to 5 s for the monitor to close their
    // connections (past the second retry of a dropped handshake). Those still
    // waiting were left by the kernel with the backlog full: a SYN cookie makes
    // the client believe it is connected while the server knows nothing of it.
    long flood_answered = 0, flood_refused = 0, flood_waiting = 0;
    auto flood_start = steady::now();
    std::vector<bool> done(socks.size(), false);
    std::size_t left = socks.size();
    while (left > 0 && seconds_since(flood_start) < 5) {
        std::vector<pollfd> p;
        std::vector<std::size_t> which;
        for (std::size_t k = 0; k < socks.size(); ++k)
            if (!done[k]) {
                p.push_back({socks[k], POLLIN, 0});
                which.push_back(k);
            }
        if (poll(p.data(), p.size(), 100) <= 0)
            continue;
        for (std::size_t n = 0; n < p.size(); ++n) {
            if (!p[n].revents)
                continue;
            char buf[256];
            ssize_t r = read(p[n].fd, buf, sizeof buf);
            if (r > 0)
                continue;   // the reply; the end follows
            if (r < 0 && errno == EAGAIN)
                continue;
            done[which[n]] = true;
            --left;
            if (r == 0)
                ++flood_answered;
            else
                ++flood_refused;
        }
    }
    flood_waiting = static_cast<long>(left);
    overflows = tcp_ext("ListenOverflows") - overflows;
    cookies = tcp_ext("SyncookiesSent") - cookies;
    for (int fd : socks)
        close(fd);
    fig.queries_answered += flood_answered;
    EXPECT_GT(flood_answered, 0);

    // The monitor goes on as before.
    ASSERT_TRUE(d.running());
    std::vector<call_id> after;
    feed(d, fresh_calls({"45", "48"}, &after), 2);
    fed.insert(fed.end(), after.begin(), after.end());
    EXPECT_TRUE(wait_for_call(d, after.back(), "127.0.0.2"));
    EXPECT_TRUE(wait_for_call(d, after.front(), "127.0.0.3"));
    for (int fd : held)
        close(fd);
    sleep_ms(50);
    EXPECT_EQ(fd_count(d.pid), fds_start);
    long rss_now = rss_kb(d.pid);
    EXPECT_EQ(rss_now, rss_start) << "resident memory (kB) before and after the faults";
    end_run(d);

    std::vector<call_id> to45, general;
    for (const call_id &c : fed)
        (c.called == "45" ? to45 : general).push_back(c);
    auto a = expect_log(logs + "/ringwatch-127.0.0.3.log", to45);
    auto b = expect_log(logs + "/ringwatch.log", general);
    fig.calls_logged += static_cast<long>(a.size() + b.size());
    long r1, r2, r3;
    expect_only_call_reports(d.out(), &r1, &r2, &r3);
    EXPECT_EQ(r1, static_cast<long>(fed.size()));
    EXPECT_EQ(r3, 2);

    // The command held up the loop: the calls behind it came 2 s later or more.
    for (const log_entry &e : b) {
        if (!(e.id == stall[0]))
            continue;
        for (const log_entry &f : b)
            if (f.id == behind[1]) {
                EXPECT_GE(parse_when(f.when) - parse_when(e.when), 2);
            }
    }

    char text[400];
    std::snprintf(text, sizeof text,
                  "clients: %ld resets, %ld never reading, %ld sending without being read; flood of %zu "
                  "connections during a 2 s command: %ld answered, %ld reset, %ld still waiting after 5 s "
                  "(listen overflows %ld, SYN cookies sent %ld, counted host-wide); VmRSS %ld kB -> %ld kB",
                  resets.load(), silent.load(), talkers.load(), socks.size(), flood_answered, flood_refused,
                  flood_waiting, overflows, cookies, rss_start, rss_now);
    note(text);
}
