// peers.h - the processes of one benchmark run, started through the SIP
// test harness (sip/tests/harness_sip.h) and stopped by it, by pid (and
// kamailio by its process group): the monitor with its call log on a
// tmpfs, kamailio with the memory the load needs, ringwatch-sip, the
// reference phone (a plain sipp phone answering 180) and the sipp callers.
#pragma once

#include "harness_sip.h"

#include <string>

// The reference phone's own account at kamailio (kamailio.cfg's PHONE_ACCOUNT).
constexpr const char *PHONE_ACCOUNT = "4930123999";
constexpr const char *PHONE_PASSWORD = "rw-bench-phone";
// The monitor runs without log rules: every call goes into this file of its log directory.
constexpr const char *CALL_LOG = "ringwatch.log";

// A tmpfs mounted over a directory while the object lives (in the
// benchmark's own mount namespace), so that the flush behind each line of
// the call log costs what the monitor does, not what the disk does.
class tmpfs_mount {
public:
    explicit tmpfs_mount(const std::string &dir);
    ~tmpfs_mount();
    tmpfs_mount(const tmpfs_mount &) = delete;
    tmpfs_mount &operator=(const tmpfs_mount &) = delete;
    const std::string dir;
    bool mounted = false;
};

// The FIFO holder, then the monitor reading rig's FIFO with an empty
// configuration and log_dir as its log directory; returns once it serves its port.
[[nodiscard]] bool start_monitor(sip_rig &rig, const std::string &log_dir);

// kamailio with the phone's account too and shared memory for a load of
// calls_per_s (every caller together).
[[nodiscard]] bool start_kamailio(sip_rig &rig, int calls_per_s);
// kamailio's shared memory at its most used so far, in kB; -1 if it does not say.
long kamailio_shm_max_used_kb(sip_rig &rig);

// ringwatch-sip registered at kamailio for the test account; returns once registered.
[[nodiscard]] bool start_feed(sip_rig &rig);

// scenarios/phone.xml on a port of its own (*port), registered as PHONE_ACCOUNT.
[[nodiscard]] bool start_phone(sip_rig &rig, child_process *phone, int *port);

// sipp placing calls to account through kamailio at rate per second, each
// call from from_user and its call number, each call ended after
// recv_timeout_ms without an answer, sipp itself after timeout_s. It
// writes name.log (numbered_calls.xml's lines), name.stat and name.err in rig.dir.
struct caller_plan {
    std::string name;
    std::string from_user;
    std::string account;   // the request URI's user, which kamailio routes on
    std::string to_user;   // the To header's, which ringwatch-sip maps
    long calls = 0;
    int rate = 0;
    int recv_timeout_ms = 5000;
    int timeout_s = 0;
};
[[nodiscard]] bool start_caller(sip_rig &rig, const caller_plan &plan, child_process *caller);
