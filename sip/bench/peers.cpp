// peers.cpp - starting the benchmark's processes with the harness's pieces.

#include "peers.h"

#include <sstream>

#include <sys/mount.h>

namespace {

constexpr const char *SIPP = "/usr/bin/sipp";
constexpr const char *KAMCMD = "/usr/sbin/kamcmd";
// kamailio's shared memory: what it needs with no calls, and for each call
// per second it carries (a call's transactions stay for tm's wait timer,
// 5 s; 2000 calls/s used 285 MB, about 145 kB each: twice that, for room).
constexpr int KAMAILIO_BASE_MB = 32;
constexpr int KAMAILIO_KB_PER_CALL_S = 300;

}   // namespace

tmpfs_mount::tmpfs_mount(const std::string &d) : dir(d)
{
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1g,mode=0755") == 0;
}

tmpfs_mount::~tmpfs_mount()
{
    if (mounted)
        umount2(dir.c_str(), MNT_DETACH);
}

bool start_monitor(sip_rig &rig, const std::string &log_dir)
{
    if (!rig.start_holder())
        return false;
    std::vector<std::string> args = rig.monitor.fifo_args();
    args.push_back(log_dir);
    if (!rig.monitor.start(args, std::string()))
        return false;
    return rig.monitor.wait_listening() && rig.monitor.running();
}

bool start_kamailio(sip_rig &rig, int calls_per_s)
{
    rig.kamailio_shm_mb = KAMAILIO_BASE_MB + calls_per_s * KAMAILIO_KB_PER_CALL_S / 1024;
    rig.kamailio_pkg_mb = 8;
    rig.kamailio_defines = {std::string("PHONE_ACCOUNT=\"") + PHONE_ACCOUNT + "\"",
                            std::string("PHONE_PASSWORD=\"") + PHONE_PASSWORD + "\""};
    return rig.start_kamailio();
}

long kamailio_shm_max_used_kb(sip_rig &rig)
{
    run_result r = run_program({KAMCMD, "-s", "unix:" + rig.dir + "/kamailio.ctl", "core.shmmem"}, rig.dir);
    std::size_t at = r.out.find("max_used:");
    return at == std::string::npos ? -1 : std::strtol(r.out.c_str() + at + 9, nullptr, 10) / 1024;
}

bool start_feed(sip_rig &rig)
{
    // The feed keeps up to this many lines while the monitor is busy.
    return rig.start_feed(rig.registered_config("queue 100000\n")) && rig.wait_registered(1);
}

bool start_phone(sip_rig &rig, child_process *phone, int *phone_port)
{
    int port = free_sip_port();
    *phone_port = port;
    if (port == 0
        || !phone->start({SIPP, "-sf", scenario_path("phone"), "-i", "127.0.0.1", "-p", std::to_string(port), "-t", "u1",
                          "-nostdin", "-key", "account", PHONE_ACCOUNT, "-trace_err", "-error_file",
                          rig.dir + "/phone.err"},
                         rig.dir, "/dev/null", rig.dir + "/phone.out"))
        return false;
    // Up once it holds its port.
    bool up = wait_for([&] { return !udp_bindable(port) || !phone->running(); });
    if (!up || !phone->running())
        return false;
    std::size_t before = rig.contacts().size();
    return rig.sipp("register", {{"account", PHONE_ACCOUNT}, {"contact", "127.0.0.1:" + std::to_string(port)}},
                    {"-au", PHONE_ACCOUNT, "-ap", PHONE_PASSWORD}) == 0
        && rig.wait_registered(before + 1);
}

bool start_caller(sip_rig &rig, const caller_plan &plan, child_process *caller)
{
    int port = free_sip_port();
    std::string base = rig.dir + "/" + plan.name;
    // Enough calls at once for every call of recv_timeout_ms to wait for its answer.
    long limit = std::max(1000L, static_cast<long>(plan.rate) * (plan.recv_timeout_ms / 1000 + 1));
    return port != 0
        && caller->start({SIPP, "127.0.0.1:" + std::to_string(rig.sip_port), "-sf", scenario_path("numbered_calls"),
                          "-s", plan.account, "-i", "127.0.0.1", "-p", std::to_string(port),
                          "-m", std::to_string(plan.calls), "-r", std::to_string(plan.rate),
                          "-l", std::to_string(limit), "-nostdin",
                          "-recv_timeout", std::to_string(plan.recv_timeout_ms),
                          "-timeout", std::to_string(plan.timeout_s) + "s", "-timeout_error",
                          "-trace_logs", "-log_file", base + ".log",
                          "-trace_stat", "-stf", base + ".stat", "-fd", "1",
                          "-trace_err", "-error_file", base + ".err",
                          "-key", "from_user", plan.from_user, "-key", "from_display", "Bench",
                          "-key", "to_user", plan.to_user},
                         rig.dir, "/dev/null", base + ".out");
}
