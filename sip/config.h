// config.h - /etc/ringwatch-sip.conf.
#pragma once

#include <string>
#include <vector>

constexpr const char *DEFAULT_CONFIG_PATH = "/etc/ringwatch-sip.conf";
constexpr const char *DEFAULT_FIFO_PATH = "/run/ringwatch/kmsg.fifo";

enum class feed_mode { registered, captured };
enum class called_source { to, request_uri };

// One line of the number table: a called number as it arrives and the
// number the monitor's configuration knows it by.
struct number_entry {
    std::string sip;     // digits, "+" first where international
    std::string local;
};

struct feed_config {
    feed_mode mode = feed_mode::registered;

    // registered mode
    std::string registrar;       // "sip:host[:port]"
    std::string account;         // address of record, "sip:user@domain"
    std::string auth_user;       // empty: the account's user part
    std::string password_file;
    std::string outbound_proxy;  // "sip:host[:port][;transport=...]"; empty: none
    // "udp", "tcp" or "tls": the transport line's, else the registrar's
    // (sips: is tls, a ;transport= parameter its own), else udp.
    std::string transport = "udp";
    std::string ca_file;         // transport tls: the CAs believed; empty: /etc/ssl/certs
    std::string listen = "0.0.0.0:0";  // local address for SIP (port 0: any)
    int expiry = 600;            // seconds asked for in REGISTER
    int ring_timeout = 60;       // seconds before a ringing call gets 480
    int keepalive = 20;          // seconds between keep-alives to the registrar; 0: off
    std::vector<std::string> accept_from;   // more addresses calls may come from

    // captured mode
    std::string interface = "any";
    std::vector<int> ports {5060};

    // both
    std::string country_code;    // digits without "+", e.g. "49"; empty: none
    called_source called_from = called_source::to;
    std::vector<number_entry> numbers;
    std::string fifo = DEFAULT_FIFO_PATH;
    int queue_size = 256;        // call lines waiting for the monitor
};

// Reads a configuration file into cfg. On error returns -1 and leaves one
// message naming the file and the line in error.
int config_read(const char *path, feed_config *cfg, std::string *error);

// Reads the configuration from text; name is used in messages.
int config_parse(const char *text, const char *name, feed_config *cfg, std::string *error);

// The registrar as the REGISTER's Request-URI names it: as configured, with
// ;transport=tcp or ;transport=tls added to a sip: URI that has none.
std::string registrar_request_uri(const feed_config &cfg);
// The URI the REGISTER is routed by: libre routes by sip: URIs only, so a
// sips: registrar becomes sip: with ;transport=tls.
std::string registrar_next_hop(const feed_config &cfg);
// The outbound proxy as libre routes by it (the same way); empty when none.
std::string outbound_proxy_next_hop(const feed_config &cfg);
// The host of the first hop (the outbound proxy, else the registrar) as
// configured, a name or an address without brackets: what its certificate
// must be for over TLS.
std::string first_hop_host(const feed_config &cfg);

// Reads the password file (first line, without its line end). Never puts
// the password into error. On error returns -1 with errno the system's
// error where a system call failed (EACCES: no right to read it), else 0;
// what needs no right to read the file (there, a regular file, not
// readable by every user) is checked first.
int config_read_password(const feed_config &cfg, std::string *password, std::string *error);
