// main.cpp - ringwatch-sip: the command line, and the start of either mode.

#include "calls.h"
#include "capture.h"
#include "config.h"
#include "feed.h"
#include "number.h"
#include "registered.h"
#include "report.h"
#include "secret_file.h"
#include "tls_client.h"

#include <re.h>
#define DEBUG_MODULE "ringwatch-sip"   // re_dbg.h wants both; dbg_init alone is used
#define DEBUG_LEVEL 0
#include <re_dbg.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

static const char USAGE[] =
    "usage: ringwatch-sip [-c FILE | -line NAME] [-log-to-syslog]   run (registered or captured, as FILE says)\n"
    "       ringwatch-sip -check [-c FILE | -line NAME]              check FILE and the password file, then exit\n"
    "       ringwatch-sip -t [-c FILE | -line NAME] FROM [TO]        show the call line for a caller and a called URI\n"
    "       ringwatch-sip --help | --version\n"
    "FILE is " "/etc/ringwatch-sip.conf" " unless -c names another; -line NAME reads " "/etc/ringwatch-sip/NAME.conf" ".\n";

// One line of several: its configuration is LINES_DIR/NAME.conf.
constexpr const char *LINES_DIR = "/etc/ringwatch-sip/";
constexpr std::size_t LINE_NAME_MAX = 32;   // characters of a line's name

// A line's name is a plain word (letters, digits, "-", "_", a letter or
// digit first), so that no name, however a unit's instance spells it,
// reaches a file outside LINES_DIR or one that is not a configuration.
static bool plain_line_name(const char *name)
{
    std::size_t n = std::strlen(name);
    if (n == 0 || n > LINE_NAME_MAX || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!(c < 0x80 && (std::isalnum(c) || c == '-' || c == '_')))
            return false;
    }
    return true;
}

// Standard output's errors are the exit status of the commands that print.
static int finish_output()
{
    // Output is buffered, so a full disk may show only at the flush; ferror catches a write that
    // failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "ringwatch-sip: cannot write the output\n");
        return 1;
    }
    return 0;
}

// The password file comes last: an ordinary user may not read it, and
// sees everything else checked first.
static int check(const char *path, const feed_config &cfg)
{
    std::printf("%s: no errors\n", path);
    if (cfg.mode == feed_mode::registered)
        std::printf("mode registered: %s at %s over %s, expiry %d s, ring time-out %d s\n",
                    cfg.account.c_str(), cfg.registrar.c_str(), cfg.transport.c_str(), cfg.expiry,
                    cfg.ring_timeout);
    if (cfg.mode == feed_mode::registered && !cfg.outbound_proxy.empty())
        std::printf("outbound proxy %s\n", cfg.outbound_proxy.c_str());
    if (cfg.mode == feed_mode::registered && cfg.keepalive)
        std::printf("keep-alives every %d s\n", cfg.keepalive);
    else if (cfg.mode == feed_mode::registered)
        std::printf("keep-alives off\n");
    else
        std::printf("mode captured: interface %s, %zu port(s)\n", cfg.interface.c_str(), cfg.ports.size());
    std::printf("called number from %s; %zu number table line(s); fifo %s\n",
                cfg.called_from == called_source::to ? "To" : "the Request-URI", cfg.numbers.size(),
                cfg.fifo.c_str());
    if (finish_output() != 0)
        return 1;
    if (cfg.mode == feed_mode::registered && cfg.transport == "tls") {
        struct tls_client *tc = nullptr;
        std::string why;
        if (tls_client_make(&tc, cfg, &why) != 0) {
            feed_report(LOG_ERR, "%s", why.c_str());
            return 1;
        }
        std::printf("%s\n", tls_client_summary(tc).c_str());
        mem_deref(tc);
        if (finish_output() != 0)
            return 1;
    }
    if (cfg.mode == feed_mode::registered) {
        std::string password, error;
        if (config_read_password(cfg, &password, &error) != 0) {
            if (errno == EACCES)
                error += " (-check reads it with the service's rights: run it as root or as user ringwatch-sip)";
            feed_report(LOG_ERR, "%s", error.c_str());
            return 1;
        }
        explicit_bzero(password.data(), password.size());
    }
    return 0;
}

// What a call from FROM to TO becomes (TO: the account when not given),
// through the same decoding as a received INVITE.
static int show(const feed_config &cfg, const char *from, const char *to)
{
    struct sip_msg *msg = invite_for(from, to ? to : cfg.account);
    if (!msg) {
        feed_report(LOG_ERR, "-t: no SIP request can carry these URIs");
        return 2;
    }
    call_texts call = call_texts_of(msg);
    mem_deref(msg);
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    std::string caller, called;
    char line[CALL_LINE_LEN];
    int n = call_line(call, cfg, line_host(name), time(nullptr), &caller, &called, line, sizeof line);
    std::printf("CALLER %s (the monitor shows 0%s)\n", caller.empty() ? "empty" : caller.c_str(),
                caller.c_str());
    if (n < 0) {
        std::printf("CALLED none: no line is written for this call\n");
        finish_output();
        return 1;
    }
    std::printf("CALLED %s\n%s", called.c_str(), line);
    return finish_output();
}

static int run(const feed_config &cfg)
{
    std::string password;
    if (cfg.mode == feed_mode::registered) {
        std::string error;
        if (config_read_password(cfg, &password, &error) != 0) {
            feed_report(LOG_ERR, "%s", error.c_str());
            return 1;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (libre_init() != 0) {
        feed_report(LOG_ERR, "cannot start libre");
        return 1;
    }
    feed_init(cfg.fifo.c_str(), static_cast<std::size_t>(cfg.queue_size));
    calls_init(&cfg);

    int status = 1;
    if (cfg.mode == feed_mode::registered) {
        status = registered_run(&cfg, password);
        explicit_bzero(password.data(), password.size());
    } else {
        status = capture_run(&cfg) == 0 ? 0 : 1;
    }
    feed_close();
    libre_close();
    return status;
}

static void drop_debug(int, const char *, size_t, void *)
{
}

// libre's own diagnostics (coloured, on standard error) would show what
// callers and URIs hold, unasked: with a print handler of its own, libre
// writes none of them; what ringwatch-sip says goes through feed_report.
// Before any libre call: the configuration's URIs are decoded by libre too.
static void quiet_libre()
{
    dbg_init(DBG_EMERG, DBG_NONE);
    dbg_handler_set(drop_debug, nullptr);
}

int main(int argc, char **argv)
{
    protect_memory();
    quiet_libre();
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return finish_output();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("ringwatch-sip " RINGWATCH_VERSION);
        return finish_output();
    }

    const char *path = DEFAULT_CONFIG_PATH;
    const char *path_given = nullptr, *line_name = nullptr;
    bool check_only = false, show_call = false, to_syslog = false;
    std::vector<const char *> args;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc)
            path_given = argv[++i];
        else if (std::strcmp(argv[i], "-line") == 0 && i + 1 < argc)
            line_name = argv[++i];
        else if (std::strcmp(argv[i], "-check") == 0)
            check_only = true;
        else if (std::strcmp(argv[i], "-t") == 0)
            show_call = true;
        else if (std::strcmp(argv[i], "-log-to-syslog") == 0)
            to_syslog = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0' && !show_call)
            return std::fputs(USAGE, stderr), 2;
        else
            args.push_back(argv[i]);
    }
    if ((show_call && (args.empty() || args.size() > 2)) || (!show_call && !args.empty())
        || (show_call && check_only) || (path_given && line_name)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (path_given)
        path = path_given;
    std::string line_path;
    if (line_name) {
        if (!plain_line_name(line_name)) {
            feed_report(LOG_ERR, "-line: not a line's name (letters, digits, - and _, at most %zu): %s",
                        LINE_NAME_MAX, line_name);
            return 2;
        }
        line_path = std::string(LINES_DIR) + line_name + ".conf";
        path = line_path.c_str();
        feed_report_line(line_name);
    }
    if (to_syslog)
        feed_report_to_syslog();

    feed_config cfg;
    std::string error;
    if (config_read(path, &cfg, &error) != 0) {
        feed_report(LOG_ERR, "%s", error.c_str());
        return 1;
    }
    if (check_only)
        return check(path, cfg);
    if (show_call)
        return show(cfg, args[0], args.size() > 1 ? args[1] : nullptr);
    return run(cfg);
}
