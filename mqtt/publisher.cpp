// publisher.cpp - the publisher's one loop: ppoll over the hand-over
// socket, its peers and the broker's socket, with SIGTERM and SIGINT let
// in only while it waits.

#include "publisher.h"
#include "broker.h"
#include "discovery.h"
#include "handover.h"
#include "queue.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <unistd.h>

static volatile sig_atomic_t stop_signal = 0;

static void on_stop_signal(int sig)
{
    stop_signal = sig;
}

// SIGTERM and SIGINT are blocked but while ppoll waits: a signal ends the
// loop at its next turn and never interrupts a write to the queue.
static void catch_stop_signals(sigset_t *wait_mask)
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, wait_mask);
    sigdelset(wait_mask, SIGTERM);
    sigdelset(wait_mask, SIGINT);
}

static std::string host_name()
{
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

int publisher_run(const mqtt_settings &cfg, std::string *password, const char *socket_path, const char *state_dir)
{
    sigset_t wait_mask;
    catch_stop_signals(&wait_mask);

    std::string error;
    call_queue queue;
    if (queue_load(&queue, state_dir, static_cast<std::size_t>(cfg.queue), &error) != 0) {
        explicit_bzero(password->data(), password->size());
        mqtt_report("%s", error.c_str());
        return 1;
    }
    topic_names names = make_topic_names(cfg.topic, host_name());
    broker_link link;
    if (broker_start(&link, &cfg, &queue, names, state_dir, password, &error) != 0) {
        mqtt_report("%s", error.c_str());
        broker_stop(&link);
        return 1;
    }
    handover h;
    if (handover_open(&h, socket_path, &error) != 0) {
        mqtt_report("%s", error.c_str());
        broker_stop(&link);
        return 1;
    }

    std::vector<pollfd> fds;
    std::vector<std::string> lines;
    int status = 0;
    while (!stop_signal) {
        fds.clear();
        handover_poll_fds(&h, &fds);
        broker_poll_fds(&link, &fds);
        long long now = monotonic_ms();
        int timeout = broker_timeout_ms(&link, now);
        int peers = handover_timeout_ms(&h, now);
        if (peers >= 0 && peers < timeout)
            timeout = peers;
        struct timespec ts = {timeout / 1000, (timeout % 1000) * 1000000L};
        if (ppoll(fds.data(), fds.size(), &ts, &wait_mask) < 0) {
            if (errno == EINTR)
                continue;
            mqtt_report("poll failed: %s", std::strerror(errno));
            status = 1;
            break;
        }
        now = monotonic_ms();
        lines.clear();
        handover_service(&h, now, &lines);
        for (const std::string &line : lines)
            queue_push(&queue, line);
        broker_service(&link, fds, now);
        if (!lines.empty())
            broker_call_added(&link);
    }
    handover_close(&h);
    unlink(socket_path);
    broker_stop(&link);
    return status;
}
