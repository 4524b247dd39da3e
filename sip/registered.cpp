// registered.cpp - registered mode: the registration with its back-off,
// and the answers to incoming calls (180, then 487 on CANCEL or 480 after
// the ring time-out; never 200).

#include "registered.h"
#include "calls.h"
#include "sipmsg.h"
#include "report.h"

#include <re.h>

#include <cerrno>
#include <csignal>
#include <cstring>

constexpr unsigned FIRST_RETRY_MS = 2000;          // back-off after the first failure
constexpr unsigned MAX_RETRY_MS = 120000;          // the back-off's bound
constexpr unsigned UNREGISTER_WAIT_MS = 2000;      // for the un-REGISTER's answer at the end
constexpr int MAX_RINGING = 64;                    // calls held ringing at once

static const feed_config *config = nullptr;
static struct sip *sip_stack = nullptr;
static struct sip_lsnr *listener = nullptr;
static struct sipreg *registration = nullptr;
static char *auth_user = nullptr;
static char *password_copy = nullptr;
static struct tmr retry_tmr;
static struct tmr exit_tmr;
static unsigned retry_ms = FIRST_RETRY_MS;
static std::string last_state;                     // what was last logged
static bool stopping = false;
static int ringing_count = 0;
static struct list ringing;

// A call held ringing until CANCEL or the ring time-out.
struct ringing_call {
    struct le le;
    struct sip_strans *st;
    const struct sip_msg *msg;
    struct tmr tmr;
};

static void ringing_destructor(void *arg)
{
    auto *call = static_cast<ringing_call *>(arg);
    tmr_cancel(&call->tmr);
    list_unlink(&call->le);
    mem_deref(const_cast<struct sip_msg *>(call->msg));
    ringing_count--;
}

// Ends a ringing call with a final answer.
static void end_call(ringing_call *call, uint16_t scode, const char *reason)
{
    if (call->st)
        sip_treply(&call->st, sip_stack, call->msg, scode, reason);
    mem_deref(call);
}

static void ring_timeout(void *arg)
{
    end_call(static_cast<ringing_call *>(arg), 480, "Temporarily Unavailable");
}

static void call_cancelled(void *arg)
{
    end_call(static_cast<ringing_call *>(arg), 487, "Request Terminated");
}

static void new_invite(const struct sip_msg *msg)
{
    call_seen(msg);
    if (ringing_count >= MAX_RINGING || stopping) {
        sip_treply(nullptr, sip_stack, msg, 480, "Temporarily Unavailable");
        return;
    }
    auto *call = static_cast<ringing_call *>(mem_zalloc(sizeof(ringing_call), ringing_destructor));
    if (!call) {
        sip_treply(nullptr, sip_stack, msg, 500, "Server Internal Error");
        return;
    }
    ringing_count++;
    tmr_init(&call->tmr);
    call->msg = static_cast<const struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg)));
    list_append(&ringing, &call->le, call);
    if (sip_strans_alloc(&call->st, sip_stack, msg, call_cancelled, call) != 0) {
        call->st = nullptr;
        sip_treply(nullptr, sip_stack, msg, 500, "Server Internal Error");
        mem_deref(call);
        return;
    }
    sip_treply(&call->st, sip_stack, msg, 180, "Ringing");
    tmr_start(&call->tmr, static_cast<uint64_t>(config->ring_timeout) * 1000, ring_timeout, call);
}

// Calls are taken only from the registrar: from an address that answered a
// REGISTER with 2xx, or one that accept-from names. Anyone else who finds
// the contact's port could otherwise fake calls, and with them the
// monitor's commands.
constexpr int MAX_TRUSTED = 16;
static struct sa trusted[MAX_TRUSTED];
static int trusted_count = 0;
static struct sa last_refused;

static void trust(const struct sa *addr)
{
    for (int i = 0; i < trusted_count; i++)
        if (sa_cmp(&trusted[i], addr, SA_ADDR))
            return;
    if (trusted_count < MAX_TRUSTED)
        sa_cpy(&trusted[trusted_count++], addr);
}

static bool from_registrar(const struct sip_msg *msg)
{
    for (int i = 0; i < trusted_count; i++)
        if (sa_cmp(&trusted[i], &msg->src, SA_ADDR))
            return true;
    // One message per address in a row: a scan gives few, not one a packet.
    if (!sa_cmp(&last_refused, &msg->src, SA_ADDR)) {
        sa_cpy(&last_refused, &msg->src);
        char addr[64] = "?";
        sa_ntop(&msg->src, addr, sizeof addr);
        feed_report(LOG_WARNING, "refused requests from %s: not the registrar (accept-from names others)", addr);
    }
    return false;
}

static bool request_received(const struct sip_msg *msg, void *)
{
    if (!pl_strcmp(&msg->met, "ACK"))
        return true;
    if (!from_registrar(msg)) {
        sip_treply(nullptr, sip_stack, msg, 403, "Forbidden");
        return true;
    }
    if (!pl_strcmp(&msg->met, "INVITE")) {
        if (pl_isset(&msg->to.tag))
            sip_treply(nullptr, sip_stack, msg, 481, "Call/Transaction Does Not Exist");
        else
            new_invite(msg);
        return true;
    }
    if (!pl_strcmp(&msg->met, "OPTIONS"))
        sip_treply(nullptr, sip_stack, msg, 200, "OK");
    else if (!pl_strcmp(&msg->met, "BYE") || !pl_strcmp(&msg->met, "CANCEL"))
        sip_treply(nullptr, sip_stack, msg, 481, "Call/Transaction Does Not Exist");
    else
        sip_treply(nullptr, sip_stack, msg, 405, "Method Not Allowed");
    return true;
}

// libre asks again for every challenge, and a registrar gives a new one for
// every wrong answer: the second question in one attempt ends the attempt,
// else a wrong password makes a burst of REGISTERs.
static int credentials_asked = 0;
static std::string last_register_status = "401 Unauthorized";

// The status line of every answer to a REGISTER, for the message when
// libre ends an attempt itself.
static void trace(bool tx, enum sip_transp, const struct sa *src, const struct sa *, const uint8_t *pkt,
                  size_t len, void *)
{
    if (tx || len < 8 || std::memcmp(pkt, "SIP/2.0 ", 8) != 0)
        return;
    struct sip_msg *msg = decode_sip(pkt, len);
    if (msg && !msg->req && !pl_strcmp(&msg->cseq.met, "REGISTER")) {
        if (msg->scode >= 300)
            last_register_status = std::to_string(msg->scode) + " " + std::string(msg->reason.p, msg->reason.l);
        else if (msg->scode >= 200)
            trust(src);
    }
    mem_deref(msg);
}

static int credentials(char **username, char **password, const char *, void *)
{
    if (++credentials_asked > 1)
        return EACCES;
    int err = str_dup(username, auth_user);
    err |= str_dup(password, password_copy);
    return err;
}

// One message per change: a registrar that refuses for a day gives one.
static void log_state(int priority, const std::string &state)
{
    if (state == last_state)
        return;
    last_state = state;
    feed_report(priority, "%s", state.c_str());
}

static void start_registration(void *);

static void registration_failed(const std::string &why)
{
    log_state(LOG_WARNING, "registration with " + config->registrar + " failed: " + why);
    registration = static_cast<struct sipreg *>(mem_deref(registration));
    tmr_start(&retry_tmr, retry_ms, start_registration, nullptr);
    retry_ms = retry_ms * 2 > MAX_RETRY_MS ? MAX_RETRY_MS : retry_ms * 2;
}

static void registration_answer(int err, const struct sip_msg *msg, void *)
{
    if (stopping)
        return;
    if (err == EACCES && credentials_asked > 1) {
        registration_failed(last_register_status + " (wrong auth-user or password?)");
    } else if (err) {
        registration_failed(std::strerror(err));
    } else if (msg->scode >= 300) {
        registration_failed(std::to_string(msg->scode) + " " + std::string(msg->reason.p, msg->reason.l));
    } else if (msg->scode >= 200) {
        retry_ms = FIRST_RETRY_MS;
        credentials_asked = 0;
        log_state(LOG_INFO, "registered with " + config->registrar);
    }
}

// The registrar URI with the configured transport.
static std::string registrar_uri()
{
    std::string uri = config->registrar;
    if (config->transport == "tcp" && uri.find(";transport=") == std::string::npos)
        uri += ";transport=tcp";
    return uri;
}

static std::string account_user()
{
    std::string a = config->account;
    std::size_t colon = a.find(':');
    std::size_t at = a.find('@');
    return a.substr(colon + 1, at - colon - 1);
}

static void start_registration(void *)
{
    credentials_asked = 0;
    std::string reg_uri = registrar_uri();
    std::string cuser = account_user();
    int err = sipreg_register(&registration, sip_stack, reg_uri.c_str(), config->account.c_str(),
                              nullptr, config->account.c_str(), static_cast<uint32_t>(config->expiry),
                              cuser.c_str(), nullptr, 0, 0, credentials, nullptr, false,
                              registration_answer, nullptr, nullptr, nullptr);
    if (err)
        registration_failed(std::strerror(err));
}

static void stop_now(void *)
{
    re_cancel();
}

static void stack_closed(void *)
{
    re_cancel();
}

static void signal_received(int sig)
{
    if (sig != SIGTERM && sig != SIGINT)
        return;
    if (stopping) {
        re_cancel();
        return;
    }
    stopping = true;
    tmr_cancel(&retry_tmr);
    for (struct le *le = ringing.head; le;) {
        auto *call = static_cast<ringing_call *>(le->data);
        le = le->next;
        end_call(call, 480, "Temporarily Unavailable");
    }
    // Freeing a registration that holds sends the un-REGISTER; the stack
    // closes once its transactions are done, or the timer ends the wait.
    registration = static_cast<struct sipreg *>(mem_deref(registration));
    tmr_start(&exit_tmr, UNREGISTER_WAIT_MS, stop_now, nullptr);
    sip_close(sip_stack, false);
}

static int add_transport(const feed_config &cfg)
{
    struct sa laddr;
    if (sa_decode(&laddr, cfg.listen.c_str(), cfg.listen.size()) != 0)
        return EINVAL;
    enum sip_transp tp = cfg.transport == "tcp" ? SIP_TRANSP_TCP : SIP_TRANSP_UDP;
    return sip_transp_add(sip_stack, tp, &laddr);
}

// Everything registered_run made, on every way out: what is still open
// when main closes libre, libre reports on standard error.
static void release(struct dnsc *dnsc)
{
    tmr_cancel(&retry_tmr);
    tmr_cancel(&exit_tmr);
    list_flush(&ringing);
    registration = static_cast<struct sipreg *>(mem_deref(registration));
    listener = static_cast<struct sip_lsnr *>(mem_deref(listener));
    sip_close(sip_stack, true);
    sip_stack = static_cast<struct sip *>(mem_deref(sip_stack));
    mem_deref(dnsc);
    if (password_copy)
        std::memset(password_copy, 0, std::strlen(password_copy));
    password_copy = static_cast<char *>(mem_deref(password_copy));
    auth_user = static_cast<char *>(mem_deref(auth_user));
}

int registered_run(const feed_config *cfg, const std::string &password)
{
    config = cfg;
    list_init(&ringing);
    sa_init(&last_refused, AF_UNSPEC);
    for (const std::string &a : cfg->accept_from) {
        struct sa addr;
        if (sa_set_str(&addr, a.c_str(), 0) == 0)
            trust(&addr);
    }
    tmr_init(&retry_tmr);
    tmr_init(&exit_tmr);

    std::string user = cfg->auth_user.empty() ? account_user() : cfg->auth_user;
    if (str_dup(&auth_user, user.c_str()) || str_dup(&password_copy, password.c_str())) {
        feed_report(LOG_ERR, "out of memory");
        release(nullptr);
        return 1;
    }

    struct dnsc *dnsc = nullptr;
    struct sa nsv[8];
    uint32_t nsn = 8;
    char domain[256] = "";
    if (dns_srv_get(domain, sizeof domain, nsv, &nsn) == 0 && nsn > 0)
        dnsc_alloc(&dnsc, nullptr, nsv, nsn);

    int err = sip_alloc(&sip_stack, dnsc, 32, 32, 32, "ringwatch-sip/" RINGWATCH_VERSION, stack_closed, nullptr);
    if (err) {
        feed_report(LOG_ERR, "cannot start the SIP stack: %s", std::strerror(err));
        release(dnsc);
        return 1;
    }
    err = add_transport(*cfg);
    if (err) {
        feed_report(LOG_ERR, "cannot listen on %s (%s): %s", cfg->listen.c_str(), cfg->transport.c_str(),
               std::strerror(err));
        release(dnsc);
        return 1;
    }
    sip_set_trace_handler(sip_stack, trace);
    sip_listen(&listener, sip_stack, true, request_received, nullptr);
    start_registration(nullptr);

    re_main(signal_received);
    release(dnsc);
    return 0;
}
