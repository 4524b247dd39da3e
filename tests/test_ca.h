// test_ca.h - certificates for the TLS tests, made with the openssl command
// in the test's own directory: a CA, and server certificates (key and
// certificate, PEM) that it signs for chosen names and dates.
#pragma once

#include <string>

// Why certificates cannot be made here (no openssl command); empty when they can.
std::string test_ca_missing();

class test_ca {
public:
    // A new CA (its key, its self-signed certificate, and what openssl ca
    // keeps) in DIR/NAME; ok false, with a failure (failure.h), if it cannot be made.
    test_ca(const std::string &dir, const std::string &name);
    bool ok = false;
    std::string certificate() const;   // the CA's certificate, for ca-file

    // A server certificate signed by this CA for sans (openssl's
    // subjectAltName: "DNS:pbx.home.arpa,IP:127.0.0.1"), valid for 30 days
    // from now, or from start to end ("YYYYMMDDHHMMSSZ", UTC); its key in
    // BASE.key, itself in BASE.pem, in the CA's directory. Returns BASE
    // (the path without .key and .pem), empty with a failure.
    std::string issue(const std::string &base, const std::string &sans, const std::string &start = "",
                      const std::string &end = "");

private:
    std::string dir_;
    bool run(const std::string &what, const std::string &command);
};
