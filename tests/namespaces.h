// namespaces.h - the private mount namespace a monitor runs in, for the
// end-to-end harness (daemon_run.h) and the benchmark: the monitor's fixed
// paths land in a run's own directory and never touch this machine.
//   /etc        an overlay whose upper layer <ns>/etc holds only the run's
//               configuration file (or a whiteout over the machine's)
//   /var/run    the directory <dir>/run, bound over the pid file's directory
//   /dev/log    (with dev_options) a socket bound in <ns>/log.sock
//   /proc/kmsg  (with kmsg) the run's FIFO <dir>/fifo
#pragma once

#include <cstddef>
#include <string>

// Everything the namespace set-up needs, formed before the fork.
struct ns_plan {
    std::string etc_dir;        // directory of the configuration file
    std::string etc_options;    // overlay options for it
    bool has_config = false;
    std::string config;         // the configuration file's fixed path
    std::string run_source;     // <dir>/run
    std::string run_target;     // directory of the pid file
    std::string dev_options;    // overlay options for /dev; empty: /dev as it is
    std::string log_socket;     // the socket bound in the host tree
    std::string fifo;
    std::string kmsg;           // empty: the kernel's own
    bool private_network = false;
    // A tmpfs of the namespace's own mounted on ns as the overlay's upper
    // layer, holding config_text as the configuration file.
    bool upper_on_tmpfs = false;
    std::string ns;
    std::string config_text;
};

// The plan of a run in directory dir, the namespace's own files in ns.
ns_plan make_plan(const std::string &dir, const std::string &ns, bool has_config);
// The directories the plan's overlays need under ns (a failure, failure.h, if not made).
void make_ns_dirs(const std::string &ns);
// A datagram socket bound at path (non-blocking, close-on-exec); -1 with errno.
int bind_log_socket(const std::string &path);
// In a forked child: the private namespace and its mounts. False with the
// reason in err.
bool setup_namespace(const ns_plan &p, char *err, std::size_t size);

// True when this process can run daemons in private mount namespaces; else
// *why says what failed. Probed once per process.
bool namespaces_available(std::string *why);
