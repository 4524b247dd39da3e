// broker.cpp - libmosquitto's side. What the library does itself and this
// file relies on:
// - mosquitto_connect_async connects to the first of a name's addresses
//   that does not fail at once and never to the next: the name is resolved
//   here (getaddrinfo, which waits for the resolver) and each address given
//   in turn. It connects without waiting; the CONNECT goes out when the
//   socket becomes writable.
// - A QoS 1 message not yet acknowledged stays with the client over a
//   reconnect and is sent again (with DUP) after the next CONNACK: the
//   queue's head is therefore published once, not again at each connect.
// - mosquitto_loop_misc gives up a connection that brought nothing within
//   the keep-alive, CONNACK included (MOSQ_ERR_KEEPALIVE); attempt_deadline_ms
//   does the same where it has not.
// - Errors come back as return codes and through on_disconnect; TLS errors
//   only as "OpenSSL Error[..]: ..." lines of the log callback. Over TLS a
//   refused connect is no error of its own: the handshake's first write
//   meets it, and the socket then only shows POLLHUP. Nothing is written to
//   standard error by the library.
// - Its own TLS set-up checks the name it connects to, here an address:
//   the TLS context is this file's (MOSQ_OPT_SSL_CTX, without defaults).

#include "broker.h"
#include "handover.h"
#include "messages.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr const char *SYSTEM_CA_DIR = "/etc/ssl/certs";
constexpr int STOP_FLUSH_MS = 1000;   // time a clean end gives its last messages

static void publish_head(broker_link *b);

// The reason of a failure code, in an administrator's words.
static std::string reason_of(const broker_link *b, int rc, int err)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        return err ? std::strerror(err) : "connection failed";
    case MOSQ_ERR_EAI:
        return gai_strerror(err);
    case MOSQ_ERR_CONN_LOST:
        return "the connection was closed";
    case MOSQ_ERR_KEEPALIVE:
        return "no answer within " + std::to_string(b->cfg->keepalive) + " s";
    case MOSQ_ERR_TLS:
        return b->tls_error.empty() ? "handshake failed" : b->tls_error;
    default:
        return mosquitto_strerror(rc);
    }
}

// What a refused CONNACK means (MQTT 3.1.1 return codes).
static std::string refusal_of(int rc)
{
    switch (rc) {
    case 1:
        return "unacceptable protocol version";
    case 2:
        return "client identifier rejected";
    case 3:
        return "server unavailable";
    case 4:
        return "bad user name or password";
    case 5:
        return "not authorised";
    default:
        return "return code " + std::to_string(rc);
    }
}

// The connection is gone or never came. An address of the broker's name
// that failed before a CONNACK gives way to the next one at once; once
// every address has failed (or a connection that was up broke), one
// warning per outage, and the next round after the back-off. The warning
// names what a broker that answered said (a refusal, a TLS failure) before
// what could not reach one.
static void link_down(broker_link *b, int rc, int err)
{
    if (b->state == link_state::waiting)
        return;
    bool was_connected = b->state == link_state::connected;
    std::string reason = reason_of(b, rc, err);
    bool answered = !b->refusal.empty() || rc == MOSQ_ERR_TLS;
    std::string text;
    if (was_connected)
        text = "lost the connection to the broker " + b->endpoint + ": " + reason + "; calls are queued";
    else if (!b->refusal.empty())
        text = "the broker " + b->endpoint + " refused the connection: " + b->refusal;
    else if (rc == MOSQ_ERR_TLS)
        text = "TLS with the broker " + b->endpoint + " failed: " + reason;
    else
        text = "cannot reach the broker " + b->endpoint + ": " + reason + "; calls are queued";
    if (b->failure.empty() || (answered && !b->failure_answered)) {
        b->failure = text;
        b->failure_answered = answered;
    }
    b->refusal.clear();
    b->tls_error.clear();
    b->state = link_state::waiting;
    if (!was_connected && b->address_index < b->addresses.size()) {
        b->next_attempt_ms = monotonic_ms();
        return;
    }
    if (!b->outage_reported) {
        mqtt_report("%s", b->failure.c_str());
        b->outage_reported = true;
    }
    b->failure.clear();
    b->failure_answered = false;
    b->addresses.clear();
    b->next_attempt_ms = monotonic_ms() + b->backoff_s * 1000LL;
    b->backoff_s = std::min(b->backoff_s * 2, BACKOFF_MOST_S);
}

// The library logs a failed handshake while its TLS session is still there
// (it is freed before on_disconnect): what the certificate check found is
// taken from it here.
static void on_log(struct mosquitto *mosq, void *obj, int level, const char *text)
{
    broker_link *b = static_cast<broker_link *>(obj);
    if (!(level & MOSQ_LOG_ERR) || std::strncmp(text, "OpenSSL Error", 13) != 0 || !b->tls_error.empty())
        return;
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
    const char *reason = std::strrchr(text, ':');
    b->tls_error = reason && reason[1] ? reason + 1 : text;
    if (!b->tls_error.empty() && b->tls_error[0] == ' ')
        b->tls_error.erase(0, 1);
    SSL *ssl = static_cast<SSL *>(mosquitto_ssl_get(mosq));
    long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verify != X509_V_OK)
        b->tls_error += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
}

static void publish_retained(broker_link *b, const retained_message &m, bool track)
{
    int mid = 0;
    int rc = mosquitto_publish(b->mosq, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                               m.payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS)
        mqtt_report("cannot publish %s: %s", m.topic.c_str(), mosquitto_strerror(rc));
    else if (track)
        b->discovery_mids.insert(mid);
}

// Removals of configs under an earlier prefix first, then the configs; the
// state file is written once the broker has acknowledged them all.
static void publish_discovery(broker_link *b, bool with_removals)
{
    const mqtt_settings &cfg = *b->cfg;
    if (with_removals) {
        for (const retained_message &m :
             discovery_removals(b->state_dir, cfg.discovery, cfg.discovery_prefix, b->names.node))
            publish_retained(b, m, true);
    }
    if (cfg.discovery)
        for (const retained_message &m : discovery_configs(cfg.discovery_prefix, b->names))
            publish_retained(b, m, true);
    b->discovery_record_due = true;
    if (b->discovery_mids.empty()) {
        discovery_record(b->state_dir, cfg.discovery, cfg.discovery_prefix, b->names.node);
        b->discovery_record_due = false;
    }
}

static void on_connect(struct mosquitto *mosq, void *obj, int rc)
{
    broker_link *b = static_cast<broker_link *>(obj);
    if (rc != 0) {
        b->refusal = refusal_of(rc);
        return;
    }
    b->state = link_state::connected;
    b->backoff_s = BACKOFF_FIRST_S;
    b->failure.clear();
    b->failure_answered = false;
    b->addresses.clear();
    b->outage_reported = false;
    mqtt_report("connected to the broker %s (%zu queued calls to send)", b->endpoint.c_str(), b->queue->lines.size());
    if (b->queue->dropped) {
        mqtt_report("%lu calls dropped while the broker was away", b->queue->dropped);
        b->queue->dropped = 0;
    }
    publish_retained(b, {b->names.status, "online"}, false);
    if (b->cfg->discovery) {
        std::string status = b->cfg->discovery_prefix + "/status";
        int sub = mosquitto_subscribe(mosq, nullptr, status.c_str(), 1);
        if (sub != MOSQ_ERR_SUCCESS)
            mqtt_report("cannot subscribe to %s: %s", status.c_str(), mosquitto_strerror(sub));
    }
    publish_discovery(b, true);
    // a head still in flight is sent again by the library itself
    if (!b->queue->head_in_flight)
        publish_head(b);
}

static void on_disconnect(struct mosquitto *, void *obj, int rc)
{
    int err = errno;
    broker_link *b = static_cast<broker_link *>(obj);
    if (rc != 0)
        link_down(b, rc, err);
}

static void on_publish(struct mosquitto *, void *obj, int mid)
{
    broker_link *b = static_cast<broker_link *>(obj);
    if (b->queue->head_in_flight && mid == b->head_mid) {
        queue_pop(b->queue);
        b->head_mid = 0;
        if (b->state == link_state::connected)
            publish_head(b);
        return;
    }
    if (b->discovery_mids.erase(mid) && b->discovery_mids.empty() && b->discovery_record_due) {
        discovery_record(b->state_dir, b->cfg->discovery, b->cfg->discovery_prefix, b->names.node);
        b->discovery_record_due = false;
    }
}

// Home Assistant says "online" on DISCOVERY/status when it starts: it gets
// the configs again. A retained "online", which the broker hands over at
// the subscription, is a Home Assistant that was there before this
// connection's configs, which it has had.
static void on_message(struct mosquitto *, void *obj, const struct mosquitto_message *msg)
{
    broker_link *b = static_cast<broker_link *>(obj);
    std::string status = b->cfg->discovery_prefix + "/status";
    if (b->cfg->discovery && !msg->retain && msg->topic && status == msg->topic && msg->payloadlen == 6
        && std::memcmp(msg->payload, "online", 6) == 0)
        publish_discovery(b, false);
}

static void publish_head(broker_link *b)
{
    call_queue *q = b->queue;
    if (q->head_in_flight || q->lines.empty())
        return;
    call_text call;
    if (!parse_call_line(q->lines.front(), &call)) {
        q->head_in_flight = true;   // queue_pop takes it away
        queue_pop(q);
        publish_head(b);
        return;
    }
    std::string json = call_json(call, b->names.host);
    int mid = 0;
    int rc = mosquitto_publish(b->mosq, &mid, b->names.call.c_str(), static_cast<int>(json.size()), json.data(), 1,
                               false);
    if (rc != MOSQ_ERR_SUCCESS) {
        mqtt_report("cannot publish %s: %s", b->names.call.c_str(), mosquitto_strerror(rc));
        return;
    }
    b->head_mid = mid;
    q->head_in_flight = true;
}

// What OpenSSL's error queue says first, its reason only.
static std::string openssl_reason()
{
    unsigned long e = ERR_peek_error();   // the first: a system error comes before the wrappers
    std::string r = !e ? "unknown error" : ERR_SYSTEM_ERROR(e) ? std::strerror(ERR_GET_REASON(e))
                        : ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown error";
    ERR_clear_error();
    return r;
}

static void name_the_server(const SSL *ssl, int where, int)
{
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    broker_link *b = static_cast<broker_link *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    unsigned char addr[16];
    const char *name = b->cfg->broker.c_str();
    if (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1)
        SSL_set_tlsext_host_name(const_cast<SSL *>(ssl), nullptr);
    else
        SSL_set_tlsext_host_name(const_cast<SSL *>(ssl), name);
}

// The TLS context for the settings: TLS 1.2 at least, the chain verified
// against ca-file or the system's CAs, and (with tls-verify-name) the
// broker setting as the name or address the certificate must have.
static SSL_CTX *tls_context(const mqtt_settings &cfg, std::string *error)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        *error = "cannot set up TLS: " + openssl_reason();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const char *ca_file = cfg.ca_file.empty() ? nullptr : cfg.ca_file.c_str();
    if (SSL_CTX_load_verify_locations(ctx, ca_file, ca_file ? nullptr : SYSTEM_CA_DIR) != 1) {
        *error = ca_file ? std::string("cannot use the ca-file ") + ca_file + ": " + openssl_reason()
                         : "cannot set up TLS: " + openssl_reason();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (cfg.tls_verify_name) {
        X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
        unsigned char addr[16];
        const char *name = cfg.broker.c_str();
        bool numeric = inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1;
        int ok = numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, name)
                         : X509_VERIFY_PARAM_set1_host(param, name, cfg.broker.size());
        if (ok != 1) {
            *error = "cannot set up TLS: " + openssl_reason();
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

int broker_check_tls(const mqtt_settings &cfg, std::string *error)
{
    SSL_CTX *ctx = tls_context(cfg, error);
    if (!ctx)
        return -1;
    SSL_CTX_free(ctx);
    return 0;
}

// The TLS context is this program's own: the connection goes to each of
// the name's addresses in turn, so the name checked (by OpenSSL, during
// the handshake, before the CONNECT with the password is sent) is the
// broker setting, not the address the library connects to.
static int set_up_tls(broker_link *b, std::string *error)
{
    SSL_CTX *ctx = tls_context(*b->cfg, error);
    if (!ctx)
        return -1;
    // the library names the address it connects to as the server's name
    // (SNI): the broker's name goes there instead as the handshake starts
    SSL_CTX_set_app_data(ctx, b);
    SSL_CTX_set_info_callback(ctx, name_the_server);
    int rc = mosquitto_int_option(b->mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_void_option(b->mosq, MOSQ_OPT_SSL_CTX, ctx);
    SSL_CTX_free(ctx);   // the library holds its own reference
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("cannot set up TLS: ") + mosquitto_strerror(rc);
        return -1;
    }
    return 0;
}

// The broker's addresses, in the resolver's order; empty with *err the
// resolver's error.
static std::vector<std::string> resolve(const std::string &name, int *err)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;   // no AI_ADDRCONFIG: with loopback alone it finds nothing
    struct addrinfo *list = nullptr;
    *err = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    std::vector<std::string> out;
    for (struct addrinfo *a = list; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN];
        const void *where = a->ai_family == AF_INET ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr)
                                                     : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, where, text, sizeof text)
            && std::find(out.begin(), out.end(), text) == out.end())
            out.push_back(text);
    }
    if (list)
        freeaddrinfo(list);
    if (out.empty() && *err == 0)
        *err = EAI_NONAME;
    return out;
}

int broker_start(broker_link *b, const mqtt_settings *cfg, call_queue *queue, const topic_names &names,
                 const std::string &state_dir, std::string *password, std::string *error)
{
    b->cfg = cfg;
    b->queue = queue;
    b->names = names;
    b->state_dir = state_dir;
    b->endpoint = cfg->broker + ":" + std::to_string(settings_port(*cfg));
    mosquitto_lib_init();
    std::string id = cfg->client_id.empty() ? "ringwatch-" + names.node : cfg->client_id;
    b->mosq = mosquitto_new(id.c_str(), true, b);
    if (!b->mosq) {
        explicit_bzero(password->data(), password->size());
        *error = std::string("cannot make the MQTT client: ") + std::strerror(errno);
        return -1;
    }
    mosquitto_log_callback_set(b->mosq, on_log);
    mosquitto_connect_callback_set(b->mosq, on_connect);
    mosquitto_disconnect_callback_set(b->mosq, on_disconnect);
    mosquitto_publish_callback_set(b->mosq, on_publish);
    mosquitto_message_callback_set(b->mosq, on_message);
    int rc = mosquitto_will_set(b->mosq, names.status.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !cfg->user.empty())
        rc = mosquitto_username_pw_set(b->mosq, cfg->user.c_str(), password->c_str());
    explicit_bzero(password->data(), password->size());
    password->clear();
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("cannot set up the MQTT client: ") + mosquitto_strerror(rc);
        return -1;
    }
    if (cfg->tls && set_up_tls(b, error) != 0)
        return -1;
    b->state = link_state::waiting;
    b->next_attempt_ms = monotonic_ms();
    return 0;
}

// The next address of this round (a round starts by resolving the name):
// connected to without waiting.
static void attempt(broker_link *b, long long now_ms)
{
    b->state = link_state::connecting;
    b->attempt_deadline_ms = now_ms + b->cfg->keepalive * 1000LL;
    b->refusal.clear();
    b->tls_error.clear();
    b->socket_errno = 0;
    if (b->addresses.empty()) {
        int gai = 0;
        b->addresses = resolve(b->cfg->broker, &gai);
        b->address_index = 0;
        if (b->addresses.empty()) {
            link_down(b, MOSQ_ERR_EAI, gai);
            return;
        }
    }
    const std::string &address = b->addresses[b->address_index++];
    errno = 0;
    int rc = mosquitto_connect_async(b->mosq, address.c_str(), settings_port(*b->cfg), b->cfg->keepalive);
    int err = errno;
    if (rc != MOSQ_ERR_SUCCESS)
        link_down(b, rc, err);
    else if (err && err != EINPROGRESS && err != EAGAIN && err != EWOULDBLOCK)
        b->socket_errno = err;   // over TLS, the handshake's first write may have met the refusal
}

void broker_poll_fds(broker_link *b, std::vector<pollfd> *fds)
{
    b->poll_index = -1;
    if (b->state == link_state::waiting)
        return;
    int fd = mosquitto_socket(b->mosq);
    if (fd < 0)
        return;
    short events = POLLIN;
    if (mosquitto_want_write(b->mosq))
        events |= POLLOUT;
    b->poll_index = static_cast<int>(fds->size());
    fds->push_back({fd, events, 0});
}

int broker_timeout_ms(const broker_link *b, long long now_ms)
{
    long long until;
    if (b->state == link_state::waiting)
        until = b->next_attempt_ms;
    else if (b->state == link_state::connecting)
        until = std::min(b->attempt_deadline_ms, now_ms + 1000);
    else
        until = now_ms + 1000;   // the keep-alive is counted in seconds
    return until <= now_ms ? 0 : static_cast<int>(until - now_ms);
}

// A loop call's failure; MOSQ_ERR_NO_CONN only says there is no socket.
static void check_rc(broker_link *b, int rc)
{
    int err = errno;
    // over TLS the library takes a failed connect as a handshake to go on
    // with: the error is kept for when the socket is found closed
    if (err && err != EAGAIN && err != EWOULDBLOCK && err != EINTR && !b->socket_errno)
        b->socket_errno = err;
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        link_down(b, rc, err);
    else if (rc == MOSQ_ERR_NO_CONN && b->state != link_state::waiting)
        link_down(b, b->refusal.empty() ? MOSQ_ERR_CONN_LOST : MOSQ_ERR_CONN_REFUSED, err);
}

void broker_service(broker_link *b, const std::vector<pollfd> &fds, long long now_ms)
{
    if (b->state == link_state::waiting) {
        if (now_ms >= b->next_attempt_ms)
            attempt(b, now_ms);
        return;
    }
    short revents = b->poll_index >= 0 ? fds[static_cast<std::size_t>(b->poll_index)].revents : 0;
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
        errno = 0;
        check_rc(b, mosquitto_loop_read(b->mosq, 1));
    }
    // A socket that failed or was closed by the broker, which the library
    // did not take as the end (a TLS handshake waiting to be written again,
    // or what the broker sent before it closed, read): read what is left,
    // then it is over.
    for (int i = 0; i < 8 && b->state != link_state::waiting && (revents & (POLLERR | POLLHUP)); i++) {
        errno = 0;
        check_rc(b, mosquitto_loop_read(b->mosq, 1));
    }
    if (b->state != link_state::waiting && (revents & (POLLERR | POLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        int fd = mosquitto_socket(b->mosq);
        if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0)
            err = b->socket_errno == EPIPE ? 0 : b->socket_errno;
        link_down(b, err ? MOSQ_ERR_ERRNO : MOSQ_ERR_CONN_LOST, err);
        return;
    }
    if (b->state != link_state::waiting && (revents & POLLOUT) && mosquitto_want_write(b->mosq)) {
        errno = 0;
        check_rc(b, mosquitto_loop_write(b->mosq, 1));
    }
    if (b->state == link_state::connecting && now_ms >= b->attempt_deadline_ms) {
        link_down(b, MOSQ_ERR_KEEPALIVE, 0);
        return;
    }
    if (b->state != link_state::waiting) {
        errno = 0;
        check_rc(b, mosquitto_loop_misc(b->mosq));
    }
}

void broker_call_added(broker_link *b)
{
    if (b->state == link_state::connected)
        publish_head(b);
}

void broker_stop(broker_link *b)
{
    if (!b->mosq)
        return;
    if (b->state == link_state::connected) {
        publish_retained(b, {b->names.status, "offline"}, false);
        mosquitto_disconnect(b->mosq);
        long long end = monotonic_ms() + STOP_FLUSH_MS;
        while (mosquitto_want_write(b->mosq) && monotonic_ms() < end) {
            pollfd p = {mosquitto_socket(b->mosq), POLLOUT, 0};
            if (p.fd < 0 || poll(&p, 1, 100) < 0)
                break;
            if (p.revents && mosquitto_loop_write(b->mosq, 1) != MOSQ_ERR_SUCCESS)
                break;
        }
    }
    mosquitto_destroy(b->mosq);
    b->mosq = nullptr;
    mosquitto_lib_cleanup();
}
