// number.cpp - SIP header text to CALLER and CALLED, and the call line.

#include "number.h"

#include <re.h>

#include <cctype>
#include <cstdio>
#include <cstring>

// Takes the number out of SIP header text, rewrites it in the monitor's form and prints it into
// one syslog-style call line. uri_number extracts the raw user part, which libre writes piece by
// piece into a string through the print handler below, and keep_dialable strips it. map_caller and
// map_called then apply the country code; map_called compares through canonical_number. An empty
// result means there is no usable number, and format_call_line checks its fields again before
// printing.
static int print_to_string(const char *p, size_t size, void *arg)
{
    static_cast<std::string *>(arg)->append(p, size);
    return 0;
}

// The user part of a decoded URI: see header_user.
static std::string user_of(const struct uri &uri)
{
    struct pl user = uri.user;
    if (pl_strcasecmp(&uri.scheme, "tel") == 0)
        user = uri.host;     // "tel:+49-30-123;params": the number is where the host would be
    else if (pl_strcasecmp(&uri.scheme, "sip") != 0 && pl_strcasecmp(&uri.scheme, "sips") != 0)
        return std::string();
    // A telephone-subscriber's parameters (isub, postd, phone-context...)
    // follow the number after a literal ";"; an escaped one is the user's.
    const char *semicolon = pl_strchr(&user, ';');
    if (semicolon)
        user.l = static_cast<std::size_t>(semicolon - user.p);

    std::string text;
    struct re_printf pf = { print_to_string, &text };
    if (uri_user_unescape(&pf, &user) != 0)
        return std::string();
    return text;
}

std::string header_user(const std::string &value)
{
    struct pl pl;
    pl_set_str(&pl, value.c_str());
    struct sip_addr addr;
    if (sip_addr_decode(&addr, &pl) != 0)
        return std::string();
    return user_of(addr.uri);
}

std::string uri_user(const std::string &text)
{
    struct pl pl;
    pl_set_str(&pl, text.c_str());
    struct uri uri;
    if (uri_decode(&uri, &pl) != 0)
        return std::string();
    return user_of(uri);
}

std::string telephone_number(const std::string &user)
{
    std::string number;
    bool digit = false;
    for (std::size_t i = 0; i < user.size(); i++) {
        char c = user[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            number += c;
            digit = true;
        } else if (c == '*' || c == '#' || (c == '+' && i == 0)) {
            number += c;
        } else if (c != '-' && c != '.' && c != '(' && c != ')') {
            return std::string();
        }
    }
    return digit ? number : std::string();
}

static bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// "00..." is "+..." dialled from here.
static std::string international(const std::string &number)
{
    return starts_with(number, "00") ? "+" + number.substr(2) : number;
}

std::string map_caller(const std::string &pai, const std::string &from,
                       const std::string &country_code)
{
    std::string number = telephone_number(header_user(pai));
    if (number.empty())
        number = telephone_number(header_user(from));
    if (number.empty())
        return std::string();

    number = international(number);
    std::string own = "+" + country_code;
    if (!country_code.empty() && starts_with(number, own))
        number.erase(0, own.size());        // the monitor's "0" makes it national again
    else if (number[0] == '+')
        number[0] = '0';                    // the monitor's "0" makes it "00..."
    else if (number[0] == '0')
        number.erase(0, 1);                 // written with its trunk "0"
    if (number.size() > MAX_CALLER_LEN)
        return std::string();               // a cut number would be another caller's
    return number;
}

std::string canonical_number(const std::string &number, const std::string &country_code)
{
    std::string n = international(telephone_number(number));
    if (starts_with(n, "0") && !country_code.empty())
        return "+" + country_code + n.substr(1);
    return n;
}

std::string map_called(const std::string &user, const feed_config &cfg)
{
    std::string canonical = canonical_number(user, cfg.country_code);
    const number_entry *fallback = nullptr;
    for (const number_entry &e : cfg.numbers) {
        if (e.sip == "*") {
            if (!fallback)
                fallback = &e;
            continue;
        }
        if (e.sip == user || (!canonical.empty() && canonical_number(e.sip, cfg.country_code) == canonical))
            return e.local;
    }
    if (fallback)
        return fallback->local;
    if (canonical.empty())
        return std::string();               // a name: its digits are no number

    std::string number = telephone_number(user);
    std::string own = "+" + cfg.country_code;
    if (!cfg.country_code.empty() && starts_with(canonical, own))
        number = "0" + canonical.substr(own.size());
    else if (canonical[0] == '+')
        number = "00" + canonical.substr(1);
    if (number.size() > MAX_CALLED_LEN)
        return std::string();
    return number;
}

std::string line_host(const char *hostname)
{
    std::string host;
    for (const char *p = hostname; *p && *p != '.' && host.size() < MAX_HOST_LEN; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) || c == '-' || c == '_')
            host += static_cast<char>(c);
    }
    return host.empty() ? "localhost" : host;
}

bool dialable_only(const std::string &s)
{
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '*' && c != '#')
            return false;
    return true;
}

int format_call_line(char *buf, std::size_t size, time_t when, const std::string &host,
                     const std::string &caller, const std::string &called)
{
    static const char *const months[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
    };
    static_assert(std::size(months) == 12);

    // An empty caller is allowed and stands for a withheld number. Comparing with line_host
    // rejects a host not yet shortened, and an empty one, which would come back as "localhost".
    if (caller.size() > MAX_CALLER_LEN || called.empty() || called.size() > MAX_CALLED_LEN
        || !dialable_only(caller) || !dialable_only(called) || line_host(host.c_str()) != host)
        return -1;

    tm local {};
    if (!localtime_r(&when, &local) || local.tm_mon < 0 || local.tm_mon > 11)
        return -1;
    int n = std::snprintf(buf, size, "%s %2d %02d:%02d:%02d %s kernel: isdn_net: call from %s,1,0 -> %s\n",
                          months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, host.c_str(), caller.c_str(), called.c_str());
    // snprintf does not count the terminating zero, so n equal to size has already lost the line
    // end.
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return -1;
    return n;
}
