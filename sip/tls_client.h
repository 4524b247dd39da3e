// tls_client.h - TLS towards the registrar (transport tls): libre's TLS
// context, made to verify the registrar's certificate.
#pragma once

#include <string>

struct tls;
struct feed_config;
struct tls_client;

// Makes the context: TLS 1.2 at least; the registrar's certificate must
// chain to a CA of ca-file (or, without it, of /etc/ssl/certs), be valid
// now, and be for the registrar's host as configured (a name, checked
// against the certificate's DNS names, or an address, against its IP
// addresses); the name goes out as SNI. Returns 0, or an errno value with
// *why the whole message.
int tls_client_make(struct tls_client **tcp, const feed_config &cfg, std::string *why);

// libre's context, for sip_transp_add.
struct tls *tls_client_tls(const struct tls_client *tc);

// Why a connection failed with err, when its handshake found a fault
// ("certificate expired on ..."); nullptr when it found none.
const char *tls_client_failure(const struct tls_client *tc, int err);

// What is checked, for -check: "certificate for NAME from a CA in PATH".
std::string tls_client_summary(const struct tls_client *tc);
