// registration.cpp - the one registration of registered mode. One Call-ID
// and a rising CSeq for the program's life, so that no answer or
// un-REGISTER of an earlier attempt can undo a newer binding; a failed
// attempt is retried on a back-off of its own, and over TCP and TLS a lost
// connection is a new attempt at once. The REGISTERs go out through
// libre's transactions (sip_requestf), which match the answers.
//
// Behind a router doing NAT: the Contact names the address the registrar
// saw (the received and rport of its answer's Via), and keep-alives hold
// the router's binding open between the refreshes: CRLF datagrams over UDP
// (RFC 5626's keep-alive, which every registrar accepts, where STUN needs
// one that answers it), libre's CRLF ping and pong over TCP.

#include "registration.h"
#include "config.h"
#include "network.h"
#include "report.h"
#include "tls_client.h"

#include <re.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

constexpr unsigned FIRST_RETRY_MS = 2000;      // back-off after the first failure
constexpr unsigned MAX_RETRY_MS = 120000;      // the back-off's bound
constexpr unsigned MAX_CHALLENGES = 4;         // answered in one attempt (two realms, each stale once)
constexpr unsigned MAX_REFRESH_MARGIN_MS = 10000;  // a refresh goes out this much before the expiry at most
constexpr uint32_t KEEPALIVE_OFF_TCP_S = 86400;    // keepalive off, over TCP: libre's pings once a day

struct registration {
    struct sip *sip;
    struct dnsc **dnsc;           // the SIP stack's, its servers renewed from resolv.conf
    const feed_config *cfg;
    struct sip_request *req;      // the REGISTER in flight
    struct sip_auth *auth;
    struct sip_keepalive *ka;     // over TCP and TLS: pings, and tells when the connection is lost
    struct tls_client *tlsc;      // transport tls: the checks of the first hop's certificate
    struct tmr tmr;               // the next attempt or refresh
    struct tmr ka_tmr;            // over UDP: the next keep-alive
    struct sa ka_dst;             // over UDP: where the keep-alives go (the registrar's answers' source)
    registrar_h *regh;
    unregistered_h *unregh;
    void *arg;
    char *auth_user;
    char *password;
    char *request_uri;            // the registrar with the configured transport
    char *next_hop;               // where REGISTERs go: the outbound proxy, else the registrar (sips: as sip: over TLS)
    char *route_header;           // with an outbound proxy: "Route: <proxy;lr>\r\n", else empty
    char *aor;                    // the account: From and To
    char *user;                   // the Contact's user part
    char call_id[40];
    char from_tag[20];
    uint32_t cseq;
    uint32_t expires;             // asked for (Min-Expires can raise it)
    unsigned retry_ms;
    unsigned challenges;          // in this attempt
    bool fresh_auth;              // this attempt started its challenges afresh
    bool by_system_resolver;      // this attempt routes by the system resolver's address
    bool by_libre_dns;            // this attempt lets libre resolve the registrar's name
    bool sent;                    // this attempt has sent a REGISTER
    bool attempt_failed;          // this attempt has failed (and its retry is set)
    bool moved;                   // this attempt moved the local address
    bool renamed;                 // this attempt named the address the registrar saw
    bool ending;                  // the un-REGISTER is (to be) sent
    bool unregister_sent;
    bool have_dst;                // libre has sent to the registrar at last_dst
    struct sa last_dst;
    struct sa contact_addr;       // in our last Contact
    struct sa seen_addr;          // the address the registrar saw (Via received and rport); unset: none yet
    struct sa stale_contact;      // a Contact to remove in the next REGISTER; unset: none
    uint32_t granted;             // the expiry of our last binding
    bool registered;              // a binding may be held
    bool wildcard_listen;         // listen gives no address: follow the route to the registrar
    enum sip_transp tp;
    uint16_t listen_port;
    struct sa laddr;              // the transport's local address
    char route[300];              // where this attempt sends to
    struct pl route_pl;
    struct uri route_uri;
    struct file_stamp resolv_stamp;  // resolv.conf as last read
    char last_state[512];         // what was last said
};

static void send_register(struct registration *reg);

static void destructor(void *arg)
{
    auto *reg = static_cast<registration *>(arg);
    tmr_cancel(&reg->tmr);
    tmr_cancel(&reg->ka_tmr);
    mem_deref(reg->req);          // a REGISTER in flight is dropped, its handler no more called
    mem_deref(reg->ka);
    mem_deref(reg->auth);
    if (reg->password)
        explicit_bzero(reg->password, std::strlen(reg->password));
    mem_deref(reg->password);
    mem_deref(reg->auth_user);
    mem_deref(reg->request_uri);
    mem_deref(reg->next_hop);
    mem_deref(reg->route_header);
    mem_deref(reg->tlsc);
    mem_deref(reg->aor);
    mem_deref(reg->user);
    mem_deref(reg->sip);
}

// One message per change: a registrar that refuses for a day gives one.
static void say(struct registration *reg, int priority, const char *fmt, ...) FEED_PRINTF_LIKE(3, 4);
static void say(struct registration *reg, int priority, const char *fmt, ...)
{
    char text[sizeof reg->last_state];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (std::strcmp(text, reg->last_state) == 0)
        return;
    std::memcpy(reg->last_state, text, sizeof text);
    feed_report(priority, "%s", text);
}

static void attempt(void *arg);

// Why sending failed: over TLS, what the handshake found wrong, if anything.
static const char *send_failure(const struct registration *reg, int err)
{
    const char *tls = reg->tlsc ? tls_client_failure(reg->tlsc, err) : nullptr;
    return tls ? tls : std::strerror(err);
}

static void failed(struct registration *reg, const char *why)
{
    if (reg->attempt_failed)
        return;
    reg->attempt_failed = true;
    say(reg, LOG_WARNING, "registration with %s failed: %s", reg->cfg->registrar.c_str(), why);
    tmr_start(&reg->tmr, reg->retry_ms, attempt, reg);
    reg->retry_ms = reg->retry_ms * 2 > MAX_RETRY_MS ? MAX_RETRY_MS : reg->retry_ms * 2;
}

static int credentials(char **username, char **password, const char *, void *arg)
{
    auto *reg = static_cast<registration *>(arg);
    int err = str_dup(username, reg->auth_user);
    if (err)
        return err;
    err = str_dup(password, reg->password);
    if (err)
        *username = static_cast<char *>(mem_deref(*username));
    return err;
}

static int add_transport(struct registration *reg, const struct sa *laddr)
{
    if (reg->tp == SIP_TRANSP_TLS)
        return sip_transp_add(reg->sip, reg->tp, laddr, tls_client_tls(reg->tlsc));
    return sip_transp_add(reg->sip, reg->tp, laddr);
}

// Moves the transport to addr (keeping the port where it can).
static int listen_on(struct registration *reg, const struct sa *addr)
{
    struct sa laddr = *addr;
    uint16_t port = reg->listen_port ? reg->listen_port : sa_port(&reg->laddr);
    sa_set_port(&laddr, port);
    sip_transp_flush(reg->sip);
    int err = add_transport(reg, &laddr);
    if (err && port && !reg->listen_port) {
        sa_set_port(&laddr, 0);
        err = add_transport(reg, &laddr);
    }
    if (err)
        return err;
    return sip_transp_laddr(reg->sip, &reg->laddr, reg->tp, addr);
}

// With a listen address of any: moves the transport to the address that
// reaches dst, if it is not there yet.
static int follow_route(struct registration *reg, const struct sa *dst)
{
    struct sa src;
    if (!reg->wildcard_listen || source_address(dst, &src) != 0 || sa_cmp(&src, &reg->laddr, SA_ADDR))
        return 0;
    reg->moved = true;
    sa_init(&reg->seen_addr, AF_UNSPEC);   // a router on the old network saw it
    return listen_on(reg, &src);
}

// Where the REGISTER goes: the registrar URI itself, or the outbound
// proxy's (libre resolves it, NAPTR and SRV included), or the address the
// system's resolver gives for its host. With a listen address of any, the
// transport follows the route.
static int choose_route(struct registration *reg)
{
    struct uri uri;
    struct pl pl;
    pl_set_str(&pl, reg->next_hop);
    int err = uri_decode(&uri, &pl);
    if (err)
        return err;
    struct sa dst;
    bool known = sa_set(&dst, &uri.host, uri.port ? uri.port : sip_transp_port(reg->tp, 0)) == 0;
    // A name with a port is looked up as A/AAAA only (RFC 3263), so the
    // system's resolver answers it, hosts file included.
    if (!known && (uri.port || !*reg->dnsc || reg->by_system_resolver)) {
        char host[256];
        if (pl_strcpy(&uri.host, host, sizeof host) != 0)
            return EINVAL;
        err = system_resolve(host, uri.port ? uri.port : sip_transp_port(reg->tp, 0), &dst);
        if (err)
            return err;
        reg->by_system_resolver = true;
        known = true;
    }
    if (known && !reg->by_system_resolver) {
        std::snprintf(reg->route, sizeof reg->route, "%s", reg->next_hop);
    } else if (known) {
        if (re_snprintf(reg->route, sizeof reg->route, "sip:%J%s", &dst, sip_transp_param(reg->tp)) < 0)
            return ENOMEM;
    } else {
        std::snprintf(reg->route, sizeof reg->route, "%s", reg->next_hop);
        reg->by_libre_dns = true;
    }
    pl_set_str(&reg->route_pl, reg->route);
    err = uri_decode(&reg->route_uri, &reg->route_pl);
    if (err)
        return err;
    if (!known && reg->have_dst) {
        dst = reg->last_dst;
        known = true;
    }
    return known ? follow_route(reg, &dst) : 0;
}

static int contact_header(struct registration *reg, struct mbuf *mb, const struct sa *addr)
{
    int err = 0;
    // The binding of the address we named before is ended in the same
    // REGISTER: the registrar holds one Contact of ours.
    if (sa_isset(&reg->stale_contact, SA_ALL) && !sa_cmp(&reg->stale_contact, addr, SA_ALL))
        err = mbuf_printf(mb, "Contact: <sip:%s@%J%s>;expires=0\r\n", reg->user, &reg->stale_contact,
                          sip_transp_param(reg->tp));
    sa_init(&reg->stale_contact, AF_UNSPEC);
    return err ? err : mbuf_printf(mb, "Contact: <sip:%s@%J%s>;expires=%u\r\n", reg->user, addr,
                                   sip_transp_param(reg->tp), reg->ending ? 0 : reg->expires);
}

static int send_handler(enum sip_transp, const struct sa *src, const struct sa *dst, struct mbuf *mb, void *arg)
{
    auto *reg = static_cast<registration *>(arg);
    // Where libre sent it (after SRV and NAPTR): the next attempt checks
    // that the local address still reaches it.
    reg->last_dst = *dst;
    reg->have_dst = true;
    reg->sent = true;
    // Behind NAT the address the registrar saw, not ours.
    const struct sa *addr = sa_isset(&reg->seen_addr, SA_ALL) && sa_af(&reg->seen_addr) == sa_af(src)
                                ? &reg->seen_addr : src;
    reg->contact_addr = *addr;
    return contact_header(reg, mb, addr);
}

static void connection_lost(int, void *arg)
{
    auto *reg = static_cast<registration *>(arg);
    if (reg->ending || reg->req)
        return;
    tmr_start(&reg->tmr, 0, attempt, reg);
}

// The expiry the registrar granted our contact (among the account's others).
static bool granted_expiry(const struct sip_hdr *hdr, const struct sip_msg *, void *arg)
{
    auto *reg = static_cast<registration *>(arg);
    struct sip_addr c;
    struct sa host;
    struct pl v;
    if (sip_addr_decode(&c, &hdr->val) != 0 || pl_strcmp(&c.uri.user, reg->user) != 0
        || sa_set(&host, &c.uri.host, c.uri.port) != 0 || !sa_cmp(&host, &reg->contact_addr, SA_ALL))
        return false;
    if (msg_param_decode(&c.params, "expires", &v) == 0)
        reg->granted = pl_u32(&v);
    return true;
}

// The address the registrar saw our REGISTER come from, from the Via of its
// answer (received, rport; RFC 3581): differs from our own behind NAT.
static bool seen_from(const struct sip_msg *msg, struct sa *seen)
{
    struct pl received, rport;
    *seen = msg->via.addr;
    if (msg_param_decode(&msg->via.params, "received", &received) == 0
        && sa_set(seen, &received, sa_port(&msg->via.addr)) != 0)
        return false;
    if (msg_param_decode(&msg->via.params, "rport", &rport) == 0 && pl_isset(&rport)) {
        uint32_t port = pl_u32(&rport);
        if (port == 0 || port > 65535)
            return false;
        sa_set_port(seen, static_cast<uint16_t>(port));
    }
    return sa_isset(seen, SA_ALL);
}

static void send_keepalive(void *arg)
{
    auto *reg = static_cast<registration *>(arg);
    struct mbuf *mb = mbuf_alloc(4);
    if (mb && mbuf_write_str(mb, "\r\n\r\n") == 0) {
        mb->pos = 0;
        (void)sip_send(reg->sip, nullptr, SIP_TRANSP_UDP, &reg->ka_dst, mb);   // one lost: the next follows
    }
    mem_deref(mb);
    // As libre spaces its own: 80 to 100 % of the interval.
    uint64_t ms = static_cast<uint64_t>(reg->cfg->keepalive) * (800 + rand_u16() % 201);
    tmr_start(&reg->ka_tmr, ms, send_keepalive, reg);
}

// Over UDP the keep-alives go to where the answers came from (the
// router's binding is for that address); over TCP libre pings the
// registration's connection, and its loss is a new registration at once.
static void keep_alive(struct registration *reg, const struct sip_msg *msg)
{
    if (msg->tp == SIP_TRANSP_UDP) {
        reg->ka_dst = msg->src;
        if (reg->cfg->keepalive && !tmr_isrunning(&reg->ka_tmr))
            send_keepalive(reg);
        return;
    }
    // keepalive off: libre's pings only as rarely as it allows (it needs
    // an interval), so that a closed connection is still noticed.
    uint32_t interval = reg->cfg->keepalive ? static_cast<uint32_t>(reg->cfg->keepalive) : KEEPALIVE_OFF_TCP_S;
    if (!reg->ka && sip_keepalive_start(&reg->ka, reg->sip, msg, interval, connection_lost, reg) != 0)
        reg->ka = nullptr;
}

static void registered(struct registration *reg, const struct sip_msg *msg)
{
    // Behind NAT: registered again at once with the address the registrar
    // saw in the Contact, the first one's binding removed.
    struct sa seen;
    if (!reg->ending && !reg->renamed && seen_from(msg, &seen) && sa_af(&seen) == sa_af(&reg->contact_addr)
        && !sa_cmp(&seen, &reg->contact_addr, SA_ALL)) {
        reg->stale_contact = reg->contact_addr;
        reg->seen_addr = seen;
        reg->renamed = true;
        reg->regh(&msg->src, reg->arg);
        send_register(reg);
        return;
    }
    reg->granted = pl_isset(&msg->expires) ? pl_u32(&msg->expires) : reg->expires;
    (void)sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, granted_expiry, reg);
    uint32_t granted = reg->granted;
    if (granted == 0)
        granted = reg->expires;
    reg->registered = true;
    reg->retry_ms = FIRST_RETRY_MS;
    reg->regh(&msg->src, reg->arg);
    say(reg, LOG_INFO, "registered with %s", reg->cfg->registrar.c_str());
    uint64_t ms = static_cast<uint64_t>(granted) * 1000;
    uint64_t margin = ms / 2 < MAX_REFRESH_MARGIN_MS ? ms / 2 : MAX_REFRESH_MARGIN_MS;
    tmr_start(&reg->tmr, ms - margin, attempt, reg);
    keep_alive(reg, msg);
}

static void response_handler(int err, const struct sip_msg *msg, void *arg)
{
    auto *reg = static_cast<registration *>(arg);
    if (!err && msg && msg->scode < 200)
        return;
    if (reg->ending) {
        // An attempt was in flight at the end: its binding is undone too.
        if (!reg->unregister_sent && (reg->registered || (!err && msg->scode < 300))) {
            send_register(reg);
            return;
        }
        reg->registered = false;
        reg->unregh(reg->arg);
        return;
    }
    if (err) {
        // Sending failed: the local address may no longer reach the registrar.
        if (!reg->moved && reg->have_dst && reg->wildcard_listen) {
            struct sa dst = reg->last_dst;
            if (follow_route(reg, &dst) == 0 && reg->moved) {
                send_register(reg);
                return;
            }
        }
        // libre found no address for the name (nothing was sent): ask the
        // system's resolver.
        if (reg->by_libre_dns && !reg->by_system_resolver && !reg->sent) {
            reg->by_system_resolver = true;
            int e = choose_route(reg);
            if (e == 0) {
                send_register(reg);
                return;
            }
        }
        failed(reg, send_failure(reg, err));
        return;
    }
    char status[128];
    (void)re_snprintf(status, sizeof status, "%u %r", msg->scode, &msg->reason);   // cut if long
    if (msg->scode < 300) {
        registered(reg, msg);
        return;
    }
    if (msg->scode == 401 || msg->scode == 407) {
        // Each realm's challenge is answered once; the same realm asking
        // again (unless its nonce went stale) means the password is wrong.
        // The first challenge of an attempt starts afresh: a registrar may
        // want a new nonce for every registration.
        if (!reg->fresh_auth) {
            sip_auth_reset(reg->auth);
            reg->fresh_auth = true;
        }
        int e = ++reg->challenges > MAX_CHALLENGES ? EAUTH : sip_auth_authenticate(reg->auth, msg);
        if (e == 0) {
            send_register(reg);
            return;
        }
        char why[192];
        if (e == EAUTH)
            std::snprintf(why, sizeof why, "%s (wrong auth-user or password?)", status);
        else
            (void)re_snprintf(why, sizeof why, "%s (%m)", status, e);
        failed(reg, why);
        return;
    }
    if (msg->scode == 423) {
        const struct sip_hdr *min = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
        uint32_t want = min ? pl_u32(&min->val) : 0;
        if (want > reg->expires) {
            reg->expires = want;
            send_register(reg);
            return;
        }
    }
    failed(reg, status);
}

static void send_register(struct registration *reg)
{
    if (reg->ending)
        reg->unregister_sent = true;
    int err = sip_requestf(&reg->req, reg->sip, true, "REGISTER", reg->request_uri, &reg->route_uri, reg->auth,
                           send_handler, response_handler, reg,
                           "%s"
                           "From: <%s>;tag=%s\r\n"
                           "Supported: path\r\n"   // calls may come back through a proxy on the way (RFC 3327)
                           "To: <%s>\r\n"
                           "Call-ID: %s\r\n"
                           "CSeq: %u REGISTER\r\n"
                           "Expires: %u\r\n"
                           "Content-Length: 0\r\n"
                           "\r\n",
                           reg->route_header, reg->aor, reg->from_tag, reg->aor, reg->call_id, ++reg->cseq,
                           reg->ending ? 0 : reg->expires);
    if (err && reg->ending)
        reg->unregh(reg->arg);
    else if (err)
        failed(reg, send_failure(reg, err));
}

// A new attempt (or refresh): name servers and route looked up afresh.
static void attempt(void *arg)
{
    auto *reg = static_cast<registration *>(arg);
    if (reg->req || reg->ending)
        return;
    reg->challenges = 0;
    reg->fresh_auth = false;
    reg->moved = false;
    reg->renamed = false;
    reg->by_system_resolver = false;
    reg->by_libre_dns = false;
    reg->sent = false;
    reg->attempt_failed = false;
    // A changed resolv.conf is read again (without one, the system's
    // resolver is asked instead).
    if (*reg->dnsc)
        (void)dns_servers_update(reg->dnsc, &reg->resolv_stamp);
    int err = choose_route(reg);
    if (err) {
        failed(reg, std::strerror(err));
        return;
    }
    send_register(reg);
}

static std::string account_user(const std::string &account)
{
    std::size_t colon = account.find(':');
    std::size_t at = account.find('@');
    return account.substr(colon + 1, at - colon - 1);
}

static int add_first_transport(struct registration *reg, const feed_config &cfg)
{
    struct sa laddr;
    int err = sa_decode(&laddr, cfg.listen.c_str(), cfg.listen.size());
    if (err)
        return err;
    reg->listen_port = sa_port(&laddr);
    reg->wildcard_listen = !sa_isset(&laddr, SA_ADDR);
    if (!reg->wildcard_listen) {
        err = add_transport(reg, &laddr);
        return err ? err : sip_transp_laddr(reg->sip, &reg->laddr, reg->tp, &laddr);
    }
    // Until the route to the registrar is known: the default route's
    // address, or loopback while there is none.
    struct sa first;
    if (net_default_source_addr_get(sa_af(&laddr), &first) != 0 || !sa_isset(&first, SA_ADDR))
        err = sa_set_str(&first, sa_af(&laddr) == AF_INET6 ? "::1" : "127.0.0.1", 0);
    return err ? err : listen_on(reg, &first);
}

int registration_start(struct registration **regp, struct sip *sip, struct dnsc **dnsc, const feed_config *cfg,
                       struct tls_client *tlsc, const char *auth_user, const char *password, registrar_h *regh,
                       unregistered_h *unregh, void *arg, const char **why)
{
    *why = "cannot start the registration";
    auto *reg = static_cast<registration *>(mem_zalloc(sizeof(registration), destructor));
    if (!reg)
        return ENOMEM;
    tmr_init(&reg->tmr);
    tmr_init(&reg->ka_tmr);
    sa_init(&reg->seen_addr, AF_UNSPEC);
    sa_init(&reg->stale_contact, AF_UNSPEC);
    reg->sip = static_cast<struct sip *>(mem_ref(sip));
    reg->dnsc = dnsc;
    reg->cfg = cfg;
    reg->regh = regh;
    reg->unregh = unregh;
    reg->arg = arg;
    reg->expires = static_cast<uint32_t>(cfg->expiry);
    reg->retry_ms = FIRST_RETRY_MS;
    reg->tp = cfg->transport == "tls" ? SIP_TRANSP_TLS : cfg->transport == "tcp" ? SIP_TRANSP_TCP : SIP_TRANSP_UDP;
    reg->tlsc = static_cast<struct tls_client *>(mem_ref(tlsc));
    // The outbound proxy is the next hop (with the same transport); the
    // Request-URI stays the registrar's.
    std::string proxy = outbound_proxy_next_hop(*cfg);
    rand_str(reg->call_id, sizeof reg->call_id);
    rand_str(reg->from_tag, sizeof reg->from_tag);
    int err = str_dup(&reg->auth_user, auth_user);
    if (!err)
        err = str_dup(&reg->password, password);
    if (!err)
        err = str_dup(&reg->request_uri, registrar_request_uri(*cfg).c_str());
    if (!err)
        err = str_dup(&reg->next_hop, proxy.empty() ? registrar_next_hop(*cfg).c_str() : proxy.c_str());
    if (!err)
        err = proxy.empty() ? str_dup(&reg->route_header, "")
                            : re_sdprintf(&reg->route_header, "Route: <%s;lr>\r\n", cfg->outbound_proxy.c_str());
    if (!err)
        err = str_dup(&reg->aor, cfg->account.c_str());
    if (!err)
        err = str_dup(&reg->user, account_user(cfg->account).c_str());
    if (!err)
        err = sip_auth_alloc(&reg->auth, credentials, reg, false);
    if (err)
        goto out;
    err = add_first_transport(reg, *cfg);
    if (err) {
        *why = "listen";
        goto out;
    }
    tmr_start(&reg->tmr, 0, attempt, reg);
out:
    if (err)
        mem_deref(reg);
    else
        *regp = reg;
    return err;
}

void registration_end(struct registration *reg)
{
    if (reg->ending)
        return;
    reg->ending = true;
    tmr_cancel(&reg->tmr);
    tmr_cancel(&reg->ka_tmr);
    if (reg->req)
        return;   // its answer sends the un-REGISTER
    if (!reg->registered) {
        reg->unregh(reg->arg);
        return;
    }
    send_register(reg);
}

const char *registration_user(const struct registration *reg)
{
    return reg->user;
}
