// registered.cpp - registered mode: the SIP stack, the registration, and
// the answers to incoming calls (180, then 487 on CANCEL or 480 after the
// ring time-out; never 200). Calls are taken from the registrar only.

#include "registered.h"
#include "calls.h"
#include "network.h"
#include "registration.h"
#include "report.h"
#include "tls_client.h"

#include <re.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

constexpr unsigned UNREGISTER_WAIT_MS = 2000;      // for the un-REGISTER's answer at the end
constexpr unsigned MAX_RINGING = MAX_CALLS;        // calls held ringing at once
constexpr int MAX_ACCEPT_FROM = 16;                // accept-from addresses
constexpr unsigned MAX_NOTED = 16;                 // senders remembered as said
// libre's hash tables (their sizes powers of two): server transactions
// live 32 s after their answer, so at 1000 calls/s some 32,000 are held.
constexpr uint32_t CLIENT_TRANSACTION_BUCKETS = 64;   // REGISTERs only
constexpr uint32_t SERVER_TRANSACTION_BUCKETS = 4096;
constexpr uint32_t CONNECTION_BUCKETS = 64;

// The state of registered mode, one object for the run.
struct feed_state {
    const feed_config *cfg;
    struct sip *sip;
    struct dnsc *dnsc;
    struct sip_lsnr *requests;
    struct sip_lsnr *responses;
    struct registration *reg;
    struct tls_client *tlsc;           // transport tls
    struct list ringing;
    unsigned ringing_count;
    struct sa registrar;               // the source of the last 2xx matched to our REGISTER
    struct sa accepted[MAX_ACCEPT_FROM];
    int accepted_count;
    struct sa noted[MAX_NOTED];        // the last senders whose input was said to be bad
    unsigned next_noted;
    struct tmr exit_tmr;
    bool stopping;
};

// re_main's signal handler has no argument of its own.
static feed_state *running = nullptr;

// A call held ringing until CANCEL or the ring time-out.
struct ringing_call {
    struct le le;
    feed_state *st;
    struct sip_strans *strans;
    const struct sip_msg *msg;
    struct tmr tmr;
};

static void ringing_destructor(void *arg)
{
    auto *call = static_cast<ringing_call *>(arg);
    tmr_cancel(&call->tmr);
    list_unlink(&call->le);
    mem_deref(const_cast<struct sip_msg *>(call->msg));
    call->st->ringing_count--;
}

// Ends a ringing call with a final answer.
static void end_call(ringing_call *call, uint16_t scode, const char *reason)
{
    if (call->strans)
        (void)sip_treply(&call->strans, call->st->sip, call->msg, scode, reason);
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

// 180 with a Contact (it opens an early dialog); the To tag is the
// message's own, the same in the final answer.
static int ring(feed_state *st, ringing_call *call)
{
    struct sa laddr;
    int err = sip_transp_laddr(st->sip, &laddr, call->msg->tp, &call->msg->src);
    if (err)
        return err;
    return sip_treplyf(&call->strans, nullptr, st->sip, call->msg, false, 180, "Ringing",
                       "Contact: <sip:%s@%J%s>\r\n"
                       "Content-Length: 0\r\n"
                       "\r\n",
                       registration_user(st->reg), &laddr, sip_transp_param(call->msg->tp));
}

static void new_invite(feed_state *st, const struct sip_msg *msg)
{
    call_seen(msg);
    if (st->ringing_count >= MAX_RINGING || st->stopping) {
        (void)sip_treply(nullptr, st->sip, msg, 480, "Temporarily Unavailable");
        return;
    }
    auto *call = static_cast<ringing_call *>(mem_zalloc(sizeof(ringing_call), ringing_destructor));
    if (!call) {
        (void)sip_reply(st->sip, msg, 500, "Server Internal Error");
        return;
    }
    call->st = st;
    st->ringing_count++;
    tmr_init(&call->tmr);
    call->msg = static_cast<const struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg)));
    list_append(&st->ringing, &call->le, call);
    if (sip_strans_alloc(&call->strans, st->sip, msg, call_cancelled, call) != 0) {
        call->strans = nullptr;
        (void)sip_reply(st->sip, msg, 500, "Server Internal Error");
        mem_deref(call);
        return;
    }
    if (ring(st, call) != 0) {
        end_call(call, 500, "Server Internal Error");
        return;
    }
    tmr_start(&call->tmr, static_cast<uint64_t>(st->cfg->ring_timeout) * 1000, ring_timeout, call);
}

// Bad or unwanted input is said once per sender among the last few said:
// a scan or a flood gives few messages, not one a packet.
static bool first_from(feed_state *st, const struct sa *src, char *text, std::size_t size)
{
    for (const struct sa &n : st->noted)
        if (sa_cmp(&n, src, SA_ADDR))
            return false;
    sa_cpy(&st->noted[st->next_noted], src);
    st->next_noted = (st->next_noted + 1) % MAX_NOTED;
    if (sa_ntop(src, text, static_cast<int>(size)) != 0)
        std::snprintf(text, size, "?");
    return true;
}

// Calls are taken only from the registrar (the address its answers to our
// REGISTERs came from) and from the addresses accept-from names. Anyone
// else who finds the contact's port could otherwise fake calls, and with
// them the monitor's commands.
static bool trusted(const feed_state *st, const struct sa *src)
{
    if (sa_isset(&st->registrar, SA_ADDR) && sa_cmp(&st->registrar, src, SA_ADDR))
        return true;
    for (int i = 0; i < st->accepted_count; i++)
        if (sa_cmp(&st->accepted[i], src, SA_ADDR))
            return true;
    return false;
}

static bool request_received(const struct sip_msg *msg, void *arg)
{
    auto *st = static_cast<feed_state *>(arg);
    if (!pl_strcmp(&msg->met, "ACK"))
        return true;
    if (!trusted(st, &msg->src)) {
        char addr[64];
        if (first_from(st, &msg->src, addr, sizeof addr))
            feed_report(LOG_WARNING, "refused requests from %s: not the registrar (accept-from names others)",
                        addr);
        // Statelessly, once per request received: a transaction would
        // send it again and again towards a source that may be forged.
        (void)sip_reply(st->sip, msg, 403, "Forbidden");
        return true;
    }
    if (!pl_strcmp(&msg->met, "INVITE")) {
        if (pl_isset(&msg->to.tag))
            (void)sip_treply(nullptr, st->sip, msg, 481, "Call/Transaction Does Not Exist");
        else
            new_invite(st, msg);
        return true;
    }
    if (!pl_strcmp(&msg->met, "OPTIONS"))
        (void)sip_treply(nullptr, st->sip, msg, 200, "OK");
    else if (!pl_strcmp(&msg->met, "BYE") || !pl_strcmp(&msg->met, "CANCEL"))
        (void)sip_treply(nullptr, st->sip, msg, 481, "Call/Transaction Does Not Exist");
    else
        (void)sip_treply(nullptr, st->sip, msg, 405, "Method Not Allowed");
    return true;
}

// Responses libre matched to none of our requests: dropped here (libre
// would print them on standard error).
static bool response_unmatched(const struct sip_msg *msg, void *arg)
{
    auto *st = static_cast<feed_state *>(arg);
    char addr[64];
    if (!trusted(st, &msg->src) && first_from(st, &msg->src, addr, sizeof addr))
        feed_report(LOG_WARNING, "ignored answers from %s to nothing ringwatch-sip sent", addr);
    return true;
}

static void registrar_answered(const struct sa *registrar, void *arg)
{
    auto *st = static_cast<feed_state *>(arg);
    sa_cpy(&st->registrar, registrar);
}

static void stop_now(void *)
{
    re_cancel();
}

static void unregistered(void *arg)
{
    auto *st = static_cast<feed_state *>(arg);
    // The stack closes once its transactions are done, or the timer ends the wait.
    sip_close(st->sip, false);
}

static void signal_received(int sig)
{
    feed_state *st = running;
    if ((sig != SIGTERM && sig != SIGINT) || !st)
        return;
    if (st->stopping) {
        re_cancel();
        return;
    }
    st->stopping = true;
    for (struct le *le = st->ringing.head; le;) {
        auto *call = static_cast<ringing_call *>(le->data);
        le = le->next;
        end_call(call, 480, "Temporarily Unavailable");
    }
    tmr_start(&st->exit_tmr, UNREGISTER_WAIT_MS, stop_now, nullptr);
    registration_end(st->reg);
}

static void stack_closed(void *)
{
    re_cancel();
}

static void state_destructor(void *arg)
{
    auto *st = static_cast<feed_state *>(arg);
    tmr_cancel(&st->exit_tmr);
    list_flush(&st->ringing);
    mem_deref(st->reg);
    mem_deref(st->tlsc);
    mem_deref(st->requests);
    mem_deref(st->responses);
    if (st->sip)
        sip_close(st->sip, true);
    mem_deref(st->sip);
    mem_deref(st->dnsc);
}

int registered_run(const feed_config *cfg, const std::string &password)
{
    auto *st = static_cast<feed_state *>(mem_zalloc(sizeof(feed_state), state_destructor));
    if (!st) {
        feed_report(LOG_ERR, "out of memory");
        return 1;
    }
    st->cfg = cfg;
    list_init(&st->ringing);
    tmr_init(&st->exit_tmr);
    sa_init(&st->registrar, AF_UNSPEC);
    for (struct sa &n : st->noted)
        sa_init(&n, AF_UNSPEC);
    for (const std::string &a : cfg->accept_from)
        if (st->accepted_count < MAX_ACCEPT_FROM && sa_set_str(&st->accepted[st->accepted_count], a.c_str(), 0) == 0)
            st->accepted_count++;

    // libre prints what it dislikes in received messages on standard
    // error: what ringwatch-sip says of them goes through feed_report.
    feed_report_quiet_library();
    int status = 1;
    const char *why = nullptr;
    std::string user = cfg->auth_user;
    if (user.empty()) {
        std::size_t colon = cfg->account.find(':'), at = cfg->account.find('@');
        user = cfg->account.substr(colon + 1, at - colon - 1);
    }
    struct file_stamp resolv_stamp = {0, 0, 0, 0};
    (void)dns_servers_update(&st->dnsc, &resolv_stamp);   // none: the system's resolver is asked
    int err = sip_alloc(&st->sip, st->dnsc, CLIENT_TRANSACTION_BUCKETS, SERVER_TRANSACTION_BUCKETS,
                        CONNECTION_BUCKETS, "ringwatch-sip/" RINGWATCH_VERSION, stack_closed, nullptr);
    if (err) {
        feed_report(LOG_ERR, "cannot start the SIP stack: %s", std::strerror(err));
        goto out;
    }
    err = sip_listen(&st->requests, st->sip, true, request_received, st);
    if (!err)
        err = sip_listen(&st->responses, st->sip, false, response_unmatched, st);
    if (err) {
        feed_report(LOG_ERR, "cannot start the SIP stack: %s", std::strerror(err));
        goto out;
    }
    if (cfg->transport == "tls") {
        std::string tls_why;
        err = tls_client_make(&st->tlsc, *cfg, &tls_why);
        if (err) {
            feed_report(LOG_ERR, "%s", tls_why.c_str());
            goto out;
        }
    }
    err = registration_start(&st->reg, st->sip, &st->dnsc, cfg, st->tlsc, user.c_str(), password.c_str(),
                             registrar_answered, unregistered, st, &why);
    if (err) {
        if (std::strcmp(why, "listen") == 0)
            feed_report(LOG_ERR, "cannot listen on %s (%s): %s", cfg->listen.c_str(), cfg->transport.c_str(),
                        std::strerror(err));
        else
            feed_report(LOG_ERR, "%s: %s", why, std::strerror(err));
        goto out;
    }
    running = st;
    status = re_main(signal_received) == 0 ? 0 : 1;
    running = nullptr;
out:
    explicit_bzero(user.data(), user.size());
    mem_deref(st);
    feed_report_library_restore();
    return status;
}
