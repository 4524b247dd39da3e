// tls_client.cpp - TLS towards the registrar. libre 1.1.0's SIP transport
// starts each TLS connection with tls_start_tcp alone, and an OpenSSL
// context verifies no peer unless told: so the context itself is told here,
// and every connection the SIP stack makes from it inherits the checks (the
// chain to a believed CA, the dates, the registrar's name or address), TLS
// 1.2 at least, and the name as SNI. The name is the registrar's host as
// configured, never an SRV target, which an answer from DNS could change
// (RFC 5922).

#define USE_OPENSSL   // re_tls.h declares tls_openssl_context only then
#include "tls_client.h"
#include "config.h"
#include "report.h"

#include <re.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <sys/stat.h>

static const char SYSTEM_CA_DIR[] = "/etc/ssl/certs";
constexpr int MAX_NAMES_SAID = 3;   // of a certificate's names, in a message

struct tls_client {
    struct tls *tls;
    SSL_CTX *ctx;             // tls's
    char host[256];           // what the certificate must be for
    bool host_is_address;
    char trust[512];          // where the believed CAs are: ca-file or SYSTEM_CA_DIR
    char failure[512];        // what the last handshake found wrong; empty: nothing
};

static void destructor(void *arg)
{
    auto *tc = static_cast<tls_client *>(arg);
    // The SIP stack's connections may hold the context a little longer.
    if (tc->ctx)
        SSL_CTX_set_app_data(tc->ctx, nullptr);
    mem_deref(tc->tls);
}

static tls_client *client_of(const SSL *ssl)
{
    return ssl ? static_cast<tls_client *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
}

// The first fault of a handshake is kept, as the reason its connection failed.
static void note_failure(tls_client *tc, const char *fmt, ...) FEED_PRINTF_LIKE(2, 3);
static void note_failure(tls_client *tc, const char *fmt, ...)
{
    if (tc->failure[0])
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(tc->failure, sizeof tc->failure, fmt, ap);
    va_end(ap);
}

// A certificate time as local time, "YYYY/MM/DD HH:MM:SS".
static void local_time(const ASN1_TIME *t, char *text, std::size_t size)
{
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    time_t when;
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1 || (when = timegm(&tm)) == static_cast<time_t>(-1)
        || !localtime_r(&when, &tm) || std::strftime(text, size, "%Y/%m/%d %H:%M:%S", &tm) == 0)
        std::snprintf(text, size, "?");
}

// The names a certificate is for (its DNS names and addresses, else its
// common name), the first few of them, for a message.
static void names_of(X509 *cert, char *text, std::size_t size)
{
    std::size_t len = 0;
    text[0] = '\0';
    // The names come from the peer: a control character in one is shown as "?".
    auto add = [&](const char *name) {
        std::size_t from = len;
        int n = std::snprintf(text + len, size - len, "%s%s", len ? ", " : "", name);
        if (n > 0)
            len = std::strlen(text);
        for (std::size_t i = from; i < len; i++)
            if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f)
                text[i] = '?';
    };
    auto *sans = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    int said = 0;
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans) && said < MAX_NAMES_SAID; i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(sans, i);
        char name[INET6_ADDRSTRLEN + 256];
        int type;
        const ASN1_STRING *s = static_cast<const ASN1_STRING *>(GENERAL_NAME_get0_value(g, &type));
        if (type == GEN_DNS) {
            std::snprintf(name, sizeof name, "%.*s", ASN1_STRING_length(s),
                          reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)));
        } else if (type == GEN_IPADD && (ASN1_STRING_length(s) == 4 || ASN1_STRING_length(s) == 16)) {
            if (!inet_ntop(ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), name,
                           sizeof name))
                continue;
        } else {
            continue;
        }
        add(name);
        said++;
    }
    GENERAL_NAMES_free(sans);
    if (said == 0) {
        char cn[256];
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0)
            add(cn);
        else
            add("no name");
    }
}

// What a failed check of the registrar's certificate means to its user.
static void describe_fault(tls_client *tc, int fault, int depth, X509 *cert)
{
    char when[32], names[300];
    const char *whose = depth > 0 ? "certificate's CA" : "certificate";
    switch (fault) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        names_of(cert, names, sizeof names);
        note_failure(tc, "certificate not valid for %s (it is for %s)", tc->host, names);
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        local_time(X509_get0_notAfter(cert), when, sizeof when);
        note_failure(tc, "%s expired on %s", whose, when);
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        local_time(X509_get0_notBefore(cert), when, sizeof when);
        note_failure(tc, "%s not valid before %s", whose, when);
        break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        note_failure(tc, "certificate not issued by a CA in %s", tc->trust);
        break;
    default:
        note_failure(tc, "certificate refused: %s", X509_verify_cert_error_string(fault));
        break;
    }
}

// OpenSSL's verdict on each certificate of the chain: the first fault is
// kept and ends the handshake.
static int verify_peer(int ok, X509_STORE_CTX *store)
{
    if (ok)
        return ok;
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    tls_client *tc = client_of(ssl);
    if (tc)
        describe_fault(tc, X509_STORE_CTX_get_error(store), X509_STORE_CTX_get_error_depth(store),
                       X509_STORE_CTX_get_current_cert(store));
    return 0;
}

// A handshake starts afresh (with the name as SNI); an alert from the
// registrar during it is a reason too. A connection that was set up fails
// for reasons of its own (its close), not for the last handshake's.
static void handshake_info(const SSL *ssl, int where, int ret)
{
    tls_client *tc = client_of(ssl);
    if (!tc)
        return;
    if (where & (SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE))
        tc->failure[0] = '\0';
    if ((where & SSL_CB_HANDSHAKE_START) && !tc->host_is_address
        && !SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        (void)SSL_set_tlsext_host_name(const_cast<SSL *>(ssl), tc->host);   // without SNI, still verified
    if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ) && !SSL_is_init_finished(ssl))
        note_failure(tc, "the registrar ended the TLS handshake: %s", SSL_alert_desc_string_long(ret));
}

static int fail(std::string *why, const std::string &text, int err)
{
    *why = text;
    return err;
}

// The believed CAs: ca-file's, or those of the system's store.
static int load_cas(tls_client *tc, const feed_config &cfg, std::string *why)
{
    const char *where = cfg.ca_file.empty() ? SYSTEM_CA_DIR : cfg.ca_file.c_str();
    std::snprintf(tc->trust, sizeof tc->trust, "%s", where);
    struct stat st;
    if (stat(where, &st) != 0)
        return fail(why, std::string("cannot read the CA certificates in ") + where + ": " + std::strerror(errno),
                    errno);
    if (cfg.ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(tc->ctx, nullptr, SYSTEM_CA_DIR) != 1)
            return fail(why, std::string("cannot read the CA certificates in ") + where, EINVAL);
        return 0;
    }
    FILE *f = std::fopen(where, "r");
    if (!f)
        return fail(why, std::string("cannot read the CA certificates in ") + where + ": " + std::strerror(errno),
                    errno);
    std::fclose(f);
    if (tls_add_ca(tc->tls, where) != 0)
        return fail(why, std::string("cannot read the CA certificates in ") + where + ": no certificate in it",
                    EINVAL);
    return 0;
}

int tls_client_make(struct tls_client **tcp, const feed_config &cfg, std::string *why)
{
    auto *tc = static_cast<tls_client *>(mem_zalloc(sizeof(tls_client), destructor));
    if (!tc)
        return fail(why, "out of memory", ENOMEM);
    std::string host = first_hop_host(cfg);
    std::snprintf(tc->host, sizeof tc->host, "%s", host.c_str());
    struct sa addr;
    tc->host_is_address = sa_set_str(&addr, tc->host, 0) == 0;
    int err = tls_alloc(&tc->tls, TLS_METHOD_SSLV23, nullptr, nullptr);
    if (err) {
        fail(why, std::string("cannot start TLS: ") + std::strerror(err), err);
        goto out;
    }
    tc->ctx = tls_openssl_context(tc->tls);
    err = load_cas(tc, cfg, why);
    if (err)
        goto out;
    {
        X509_VERIFY_PARAM *param = SSL_CTX_get0_param(tc->ctx);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        bool named = tc->host_is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, tc->host) == 1
                                         : X509_VERIFY_PARAM_set1_host(param, tc->host, 0) == 1;
        if (!named || SSL_CTX_set_min_proto_version(tc->ctx, TLS1_2_VERSION) != 1
            || tls_set_verify_purpose(tc->tls, "sslserver") != 0 || SSL_CTX_set_app_data(tc->ctx, tc) != 1) {
            err = EINVAL;
            fail(why, std::string("cannot set up TLS for ") + tc->host, err);
            goto out;
        }
    }
    SSL_CTX_set_verify(tc->ctx, SSL_VERIFY_PEER, verify_peer);
    SSL_CTX_set_info_callback(tc->ctx, handshake_info);
out:
    if (err)
        mem_deref(tc);
    else
        *tcp = tc;
    return err;
}

struct tls *tls_client_tls(const struct tls_client *tc)
{
    return tc->tls;
}

const char *tls_client_failure(const struct tls_client *tc, int err)
{
    // A fault of the handshake ends its connection with a protocol error.
    if (err != EPROTO && err != ECONNRESET)
        return nullptr;
    return tc->failure[0] ? tc->failure : nullptr;
}

std::string tls_client_summary(const struct tls_client *tc)
{
    return std::string("TLS 1.2 or later, certificate for ") + tc->host + " from a CA in " + tc->trust;
}
