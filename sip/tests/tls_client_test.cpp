// tls_client_test.cpp - the TLS context towards the registrar: what it
// wants of every connection (TLS 1.2 at least, the peer verified), and the
// CA certificates it cannot use.

#define USE_OPENSSL   // re_tls.h declares tls_openssl_context only then
#include "config.h"
#include "tls_client.h"

#include <re.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

feed_config tls_config(const std::string &ca_file)
{
    feed_config cfg;
    std::string error;
    std::string text = "registrar sips:pbx.home.arpa\naccount sip:1@pbx.home.arpa\npassword-file /p\n"
                       + (ca_file.empty() ? std::string() : "ca-file " + ca_file + "\n");
    EXPECT_EQ(config_parse(text.c_str(), "f", &cfg, &error), 0) << error;
    return cfg;
}

// libre leaves an OpenSSL context at its defaults: no peer verified, any
// protocol version OpenSSL allows.
TEST(TlsClient, EveryConnectionIsVerifiedAndTls12AtLeast)
{
    struct tls_client *tc = nullptr;
    std::string why;
    ASSERT_EQ(tls_client_make(&tc, tls_config(""), &why), 0) << why;
    SSL_CTX *ctx = tls_openssl_context(tls_client_tls(tc));
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_TRUE(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER);
    EXPECT_EQ(tls_client_summary(tc), "TLS 1.2 or later, certificate for pbx.home.arpa from a CA in /etc/ssl/certs");
    mem_deref(tc);
}

TEST(TlsClient, CaFileThatCannotBeUsed)
{
    char name[] = "/tmp/ringwatch-sip-ca.XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "no certificate\n", 15), 15);
    close(fd);
    const std::pair<std::string, std::string> cases[] = {
        {"/nonexistent/ca.pem", "cannot read the CA certificates in /nonexistent/ca.pem: No such file or directory"},
        {name, std::string("cannot read the CA certificates in ") + name + ": no certificate in it"},
    };
    for (const auto &[path, message] : cases) {
        struct tls_client *tc = nullptr;
        std::string why;
        EXPECT_NE(tls_client_make(&tc, tls_config(path), &why), 0) << path;
        EXPECT_EQ(why, message);
        EXPECT_EQ(tc, nullptr);
    }
    unlink(name);
}

} // namespace
