// config.cpp - reading /etc/ringwatch-sip.conf: "key value..." lines, "#"
// starts a comment. The first error ends the reading with one message that
// names the file and the line.

#include "config.h"
#include "number.h"
#include "config_text.h"
#include "secret_file.h"

#include <re.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// Reads the settings into a feed_config and derives from it the URIs and the password that
// registering needs. config_read loads the file for config_parse, which resets the result, gives
// each line's words to parse_line, then checks what registered mode requires and settles one
// transport for registrar and outbound proxy. The functions that build request URI and next hops
// build on that: they take the URIs as checked and the transport as agreed. Inside, errors travel
// up as text, empty meaning good; after a failed parse the feed_config is left partly filled.
constexpr int MAX_PORTS = 8;
constexpr std::size_t MAX_PASSWORD_LEN = 256;

// uri_decode copies nothing: the parts of uri point into text. Schemes compare without regard to
// case, so SIP:user@host passes as well.
static bool is_sip_uri(const std::string &text)
{
    struct pl pl;
    pl_set_str(&pl, text.c_str());
    struct uri uri;
    return uri_decode(&uri, &pl) == 0
        && (pl_strcasecmp(&uri.scheme, "sip") == 0 || pl_strcasecmp(&uri.scheme, "sips") == 0)
        && pl_isset(&uri.host);
}

// A registrar URI taken apart: its scheme, host and transport parameter.
struct registrar_parts {
    bool sips = false;
    bool has_transport = false;
    std::string transport;   // lower case
    std::string host;
};

// Copies what it keeps, since the decoded parts point into text. False for a text that is no URI,
// has no host or has a scheme other than sip and sips; *out is then not to be used.
static bool registrar_parts_of(const std::string &text, registrar_parts *out)
{
    struct pl pl;
    pl_set_str(&pl, text.c_str());
    struct uri uri;
    if (uri_decode(&uri, &pl) != 0 || !pl_isset(&uri.host))
        return false;
    out->sips = pl_strcasecmp(&uri.scheme, "sips") == 0;
    if (!out->sips && pl_strcasecmp(&uri.scheme, "sip") != 0)
        return false;
    // ";transport" with no value (or an empty one) is there, and no transport
    struct pl v, end;
    // Both calls are needed to tell two cases apart: sip:host has no transport and is fine, while
    // sip:host;transport has one with an empty value, which transport_fault refuses.
    // msg_param_exists returns 0 when the parameter is there.
    out->has_transport = msg_param_exists(&uri.params, "transport", &end) == 0;
    // With no value decoded, v must have length 0 for the loop below.
    if (msg_param_decode(&uri.params, "transport", &v) != 0)
        v = pl_null;
    out->transport.clear();
    // Lower case, because the comparisons with udp, tcp and tls elsewhere are exact:
    // ;transport=TCP is stored as tcp.
    if (out->has_transport)
        for (std::size_t i = 0; i < v.l; i++)
            out->transport += static_cast<char>(std::tolower(static_cast<unsigned char>(v.p[i])));
    out->host.assign(uri.host.p, uri.host.l);
    return true;
}

// What is wrong with the transport a registrar's (or outbound proxy's)
// URI names; empty when nothing.
static std::string transport_fault(const std::string &key, const registrar_parts &r, const std::string &v)
{
    if (!r.has_transport)
        return std::string();
    if (r.transport != "udp" && r.transport != "tcp" && r.transport != "tls")
        return key + "'s transport=" + r.transport + " is not udp, tcp or tls: " + v;
    // A sips: URI with transport=tcp passes: it means TLS over TCP, and uri_transport reports it
    // as tls.
    if (r.sips && r.transport == "udp")
        return "a sips: " + key + " is reached over tls, not transport=udp: " + v;
    return std::string();
}

static std::string registrar_fault(const std::string &v)
{
    registrar_parts r;
    if (!registrar_parts_of(v, &r))
        return "registrar is a sip: URI (sip:host, sip:host:port, sips:host): " + v;
    return transport_fault("registrar", r, v);
}

// The transport a URI itself names (sips: is tls); empty when none.
static std::string uri_transport(const std::string &uri)
{
    registrar_parts r;
    if (!registrar_parts_of(uri, &r))
        return std::string();
    // The scheme wins over the parameter, so sips:host;transport=tcp gives tls. A plain sip:host
    // gives an empty text, which settle_transport reads as "no preference".
    return r.sips ? "tls" : r.transport;
}

static bool is_local_number(const std::string &s)
{
    return !s.empty() && s.size() <= MAX_CALLED_LEN && dialable_only(s);
}

static bool is_listen_address(const std::string &s)
{
    struct sa sa;
    return sa_decode(&sa, s.c_str(), s.size()) == 0;
}

// One line's words into cfg. Returns the error text, empty when the line is good.
static std::string parse_line(const std::vector<std::string> &w, feed_config *cfg)
{
    // w holds at least the key, as config_parse skips lines without words. A value is stored once
    // its own check has passed, but a list may be half filled when a later word is refused.
    const std::string &key = w[0];
    std::size_t args = w.size() - 1;

    if (key == "number") {
        if (args != 2)
            return "number takes the dialled number and the local number";
        if (!is_local_number(w[2]))
            return "local number must be 1 to 31 of 0-9 + * #: " + w[2];
        // Number lines add up in file order; for the other settings a later line replaces an
        // earlier one.
        cfg->numbers.push_back({w[1], w[2]});
        return std::string();
    }
    if (key == "accept-from") {
        // The limit for ports serves for addresses too.
        if (args < 1 || args > MAX_PORTS)
            return "accept-from takes 1 to 8 addresses";
        cfg->accept_from.clear();
        for (std::size_t i = 1; i < w.size(); i++) {
            struct sa sa;
            if (sa_set_str(&sa, w[i].c_str(), 0) != 0)
                return "not an IP address: " + w[i];
            cfg->accept_from.push_back(w[i]);
        }
        return std::string();
    }
    if (key == "ports") {
        if (args < 1 || args > MAX_PORTS)
            return "ports takes 1 to 8 port numbers";
        cfg->ports.clear();
        for (std::size_t i = 1; i < w.size(); i++) {
            int port;
            if (!parse_int(w[i], 1, 65535, &port))
                return "not a port: " + w[i];
            cfg->ports.push_back(port);
        }
        return std::string();
    }

    // The settings with several values have returned above. The count is checked before the key is
    // known, so an unknown key with two values is told "takes one value".
    if (args != 1)
        return key + " takes one value";
    const std::string &v = w[1];
    if (key == "mode") {
        if (v == "registered")
            cfg->mode = feed_mode::registered;
        else if (v == "captured")
            cfg->mode = feed_mode::captured;
        else
            return "mode is registered or captured, not " + v;
    } else if (key == "registrar") {
        std::string fault = registrar_fault(v);
        if (!fault.empty())
            return fault;
        cfg->registrar = v;
    } else if (key == "outbound-proxy") {
        registrar_parts r;
        // registrar_parts_of accepts a URI with a user, so the test for "@" is what refuses
        // sip:user@host here.
        if (!registrar_parts_of(v, &r) || v.find('@') != std::string::npos)
            return "outbound-proxy is a sip: URI (sip:host, sip:host:port;transport=tcp): " + v;
        std::string fault = transport_fault("outbound-proxy", r, v);
        if (!fault.empty())
            return fault;
        cfg->outbound_proxy = v;
    } else if (key == "account") {
        if (!is_sip_uri(v) || v.find('@') == std::string::npos)
            return "account is a sip: URI with a user (sip:user@domain): " + v;
        cfg->account = v;
    } else if (key == "auth-user") {
        cfg->auth_user = v;
    } else if (key == "password-file") {
        if (v[0] != '/')
            return "password-file must be an absolute path: " + v;
        cfg->password_file = v;
    } else if (key == "transport") {
        if (v != "udp" && v != "tcp" && v != "tls")
            return "transport is udp, tcp or tls, not " + v;
        cfg->transport = v;
    } else if (key == "ca-file") {
        if (v[0] != '/')
            return "ca-file must be an absolute path: " + v;
        cfg->ca_file = v;
    } else if (key == "listen") {
        if (!is_listen_address(v))
            return "listen is an address and port (0.0.0.0:5060, [::]:5060): " + v;
        cfg->listen = v;
    } else if (key == "expiry") {
        if (!parse_int(v, 30, 86400, &cfg->expiry))
            return "expiry is 30 to 86400 seconds: " + v;
    } else if (key == "keepalive") {
        // 0 stands for off inside feed_config; a written 0 is outside the range and refused.
        if (v == "off")
            cfg->keepalive = 0;
        else if (!parse_int(v, 1, 3600, &cfg->keepalive))
            return "keepalive is 1 to 3600 seconds or off: " + v;
    } else if (key == "ring-timeout") {
        if (!parse_int(v, 1, 3600, &cfg->ring_timeout))
            return "ring-timeout is 1 to 3600 seconds: " + v;
    } else if (key == "interface") {
        cfg->interface = v;
    } else if (key == "country-code") {
        int cc;
        // The number is parsed just for its range, and the text is what is stored. The test of the
        // first digit refuses a leading zero, as in 049.
        if (!parse_int(v, 1, 999, &cc) || v[0] == '0')
            return "country-code is 1 to 3 digits without + (49, 1, 358): " + v;
        cfg->country_code = v;
    } else if (key == "called") {
        if (v == "to")
            cfg->called_from = called_source::to;
        else if (v == "request-uri")
            cfg->called_from = called_source::request_uri;
        else
            return "called is to or request-uri, not " + v;
    } else if (key == "fifo") {
        if (v[0] != '/')
            return "fifo must be an absolute path: " + v;
        cfg->fifo = v;
    } else if (key == "queue") {
        if (!parse_int(v, 1, 100000, &cfg->queue_size))
            return "queue is 1 to 100000 call lines: " + v;
    } else {
        return "unknown setting: " + key;
    }
    return std::string();
}

// What the mode needs and the file did not give.
static std::string check_complete(const feed_config &cfg)
{
    // Captured mode demands none of these settings, and config_parse does not compare its
    // transports either.
    if (cfg.mode != feed_mode::registered)
        return std::string();
    if (cfg.registrar.empty())
        return "registered mode needs registrar";
    if (cfg.account.empty())
        return "registered mode needs account";
    if (cfg.password_file.empty())
        return "registered mode needs password-file";
    return std::string();
}

// The lines that set what the transport depends on (0: not set).
struct transport_lines {
    // Lines count from 1, which leaves 0 free for "not set". Of a repeated setting the last line
    // is kept, as is its value in feed_config.
    int registrar = 0;
    int outbound_proxy = 0;
    int transport = 0;
    int ca_file = 0;
};

// A URI's setting (on its line) whose transport differs from the one the
// line at other sets; empty when they agree.
static std::string contradiction(const char *name, int line, const std::string &key, const std::string &uri,
                                 const std::string &implied, int other, const std::string &other_text)
{
    std::string r = key + " " + uri + " (reached over " + implied + ")";
    if (other > line)
        return std::string(name) + ":" + std::to_string(other) + ": " + other_text + " contradicts the " + r
               + " on line " + std::to_string(line);
    return std::string(name) + ":" + std::to_string(line) + ": " + r + " contradicts " + other_text + " on line "
           + std::to_string(other);
}

// The transport of registered mode (one for the registrar and the outbound
// proxy), from the transport line, else from the registrar's URI or the
// proxy's, else udp; settings that name different ones are refused, on the
// later line. Returns the error with its line, empty when none.
static std::string settle_transport(feed_config *cfg, const transport_lines &at, const char *name)
{
    // An outbound proxy that is not set is an empty text, which does not decode and so names no
    // transport.
    std::string by_registrar = uri_transport(cfg->registrar);
    std::string by_proxy = uri_transport(cfg->outbound_proxy);
    if (at.transport && !by_registrar.empty() && by_registrar != cfg->transport)
        return contradiction(name, at.registrar, "registrar", cfg->registrar, by_registrar, at.transport,
                             "transport " + cfg->transport);
    if (at.transport && !by_proxy.empty() && by_proxy != cfg->transport)
        return contradiction(name, at.outbound_proxy, "outbound-proxy", cfg->outbound_proxy, by_proxy, at.transport,
                             "transport " + cfg->transport);
    // Matters when there is no transport line: with one, both URIs have already been found to
    // agree with it or to name none.
    if (!by_registrar.empty() && !by_proxy.empty() && by_registrar != by_proxy)
        return contradiction(name, at.outbound_proxy, "outbound-proxy", cfg->outbound_proxy, by_proxy, at.registrar,
                             "registrar " + cfg->registrar);
    // For example, registrar sip:host with outbound-proxy sip:proxy;transport=tcp gives tcp for
    // both.
    if (!at.transport)
        cfg->transport = !by_registrar.empty() ? by_registrar : !by_proxy.empty() ? by_proxy : "udp";
    // Has to follow the choice above: a sips: registrar makes the transport tls without a
    // transport line, and ca-file is then allowed.
    if (at.ca_file && cfg->transport != "tls")
        return std::string(name) + ":" + std::to_string(at.ca_file)
               + ": ca-file is for transport tls; the registrar is reached over " + cfg->transport;
    return std::string();
}

int config_parse(const char *text, const char *name, feed_config *cfg, std::string *error)
{
    *cfg = feed_config();
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    transport_lines at;
    while (std::getline(in, line)) {
        // Counted before lines without words are skipped, so that messages name the line as an
        // editor shows it.
        lineno++;
        std::vector<std::string> w = config_words(line);
        if (w.empty())
            continue;
        std::string err = parse_line(w, cfg);
        if (!err.empty()) {
            *error = std::string(name) + ":" + std::to_string(lineno) + ": " + err;
            return -1;
        }
        // Reached once parse_line has accepted the line, so each number kept belongs to a value
        // now in cfg.
        if (w[0] == "registrar")
            at.registrar = lineno;
        else if (w[0] == "outbound-proxy")
            at.outbound_proxy = lineno;
        else if (w[0] == "transport")
            at.transport = lineno;
        else if (w[0] == "ca-file")
            at.ca_file = lineno;
    }
    std::string err = check_complete(*cfg);
    if (!err.empty()) {
        *error = std::string(name) + ": " + err;
        return -1;
    }
    if (cfg->mode == feed_mode::registered) {
        err = settle_transport(cfg, at, name);
        if (!err.empty()) {
            *error = err;
            return -1;
        }
    }
    return 0;
}

// The registrar's URI with the transport added where it would otherwise go unsaid: sip:host over
// tcp becomes sip:host;transport=tcp. A sips: URI stays as written, unlike in registrar_next_hop.
std::string registrar_request_uri(const feed_config &cfg)
{
    registrar_parts r;
    if (!registrar_parts_of(cfg.registrar, &r) || r.sips || r.has_transport || cfg.transport == "udp")
        return cfg.registrar;
    return cfg.registrar + ";transport=" + cfg.transport;
}

// A URI as libre routes by it: sip:, with the transport as a parameter
// where not implied (a sips: URI becomes sip: with ;transport=tls).
static std::string as_next_hop(const std::string &uri, const std::string &transport)
{
    registrar_parts r;
    if (!registrar_parts_of(uri, &r))
        return uri;
    // A parameter already there can stay: settle_transport has refused one that differs from the
    // common transport.
    if (!r.sips)
        return r.has_transport || transport == "udp" ? uri : uri + ";transport=" + transport;
    // Traced for sips:host:5061;transport=tcp: the new scheme gives sip:host:5061;transport=tcp,
    // the erase leaves sip:host:5061, and the insert makes sip:host:5061;transport=tls. Only the
    // length of the old scheme counts, so its case does not matter.
    std::string hop = "sip:" + uri.substr(std::strlen("sips:"));
    // its own ;transport=tcp or =tls (both TLS over TCP) gives way to tls
    std::string lower = hop;
    // The search runs on a lower-case copy of the same length, so a position found there is valid
    // in hop, whose own case is kept.
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find(";transport=");
    // When nothing follows the parameter, find_first_of gives npos; the count is then larger than
    // what is left, and erase stops at the end of the text.
    if (at != std::string::npos)
        hop.erase(at, lower.find_first_of(";?", at + 1) - at);
    // In a URI the headers after "?" come last, so a parameter has to go in before them.
    std::size_t headers = hop.find('?');
    return hop.insert(headers == std::string::npos ? hop.size() : headers, ";transport=tls");
}

std::string registrar_next_hop(const feed_config &cfg)
{
    return as_next_hop(cfg.registrar, cfg.transport);
}

std::string outbound_proxy_next_hop(const feed_config &cfg)
{
    return cfg.outbound_proxy.empty() ? std::string() : as_next_hop(cfg.outbound_proxy, cfg.transport);
}

std::string first_hop_host(const feed_config &cfg)
{
    registrar_parts r;
    // With an outbound proxy set, requests go there first, so its host counts and not the
    // registrar's. A URI that does not decode gives an empty host.
    const std::string &first = cfg.outbound_proxy.empty() ? cfg.registrar : cfg.outbound_proxy;
    return registrar_parts_of(first, &r) ? r.host : std::string();
}

int config_read(const char *path, feed_config *cfg, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = std::string("cannot read ") + path + ": " + std::strerror(errno);
        return -1;
    }
    std::stringstream text;
    text << in.rdbuf();
    return config_parse(text.str().c_str(), path, cfg, error);
}

int config_read_password(const feed_config &cfg, std::string *password, std::string *error)
{
    const char *path = cfg.password_file.c_str();
    // the longest password, its line end, and one byte to tell a longer one
    std::string text;
    // Room for the whole limit at once: growing step by step would move the text and leave earlier
    // copies in freed memory, out of reach of the wiping below.
    text.reserve(MAX_PASSWORD_LEN + 2);
    if (read_secret_file(path, MAX_PASSWORD_LEN + 2, ANY_WRITERS, &text, error) != 0) {
        // A failed read may have left part of the password in text.
        explicit_bzero(text.data(), text.size());
        return -1;
    }
    std::size_t len = first_line_length(text);
    bool too_long = len > MAX_PASSWORD_LEN;
    // A password of 257 characters is too long and is not cut to 256: *password is left empty. The
    // copy must be taken before text is wiped, and text is wiped before either outcome returns.
    password->assign(text, 0, too_long ? 0 : len);
    explicit_bzero(text.data(), text.size());
    // too_long also leaves the password empty, so the message is chosen by too_long and not by
    // emptiness.
    if (too_long || password->empty())
        return file_error(error,
                          std::string(path) + (too_long ? ": password longer than 256 characters" : ": no password in it"),
                          0);
    return 0;
}
