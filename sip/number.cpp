// number.cpp - SIP header text to CALLER and CALLED, and the call line.

#include "number.h"

#include <re.h>

#include <cctype>
#include <cstdio>
#include <cstring>

static int print_to_string(const char *p, size_t size, void *arg)
{
    static_cast<std::string *>(arg)->append(p, size);
    return 0;
}

std::string uri_number(const std::string &text)
{
    struct pl pl;
    pl_set_str(&pl, text.c_str());
    struct sip_addr addr;
    if (sip_addr_decode(&addr, &pl) != 0)
        return std::string();

    struct pl number = addr.uri.user;
    if (pl_strcasecmp(&addr.uri.scheme, "tel") == 0)
        number = addr.uri.host;     // "tel:+49-30-123;params": the number is where the host would be
    else if (pl_strcasecmp(&addr.uri.scheme, "sip") != 0 && pl_strcasecmp(&addr.uri.scheme, "sips") != 0)
        return std::string();

    std::string user;
    struct re_printf pf = { print_to_string, &user };
    if (uri_user_unescape(&pf, &number) != 0)
        return std::string();
    return user;
}

std::string keep_dialable(const std::string &number)
{
    std::string out;
    for (char c : number) {
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#')
            out += c;
        else if (c == '+' && out.empty())
            out += c;
    }
    if (out == "+")
        out.clear();
    return out;
}

static bool has_digit(const std::string &s)
{
    for (char c : s)
        if (std::isdigit(static_cast<unsigned char>(c)))
            return true;
    return false;
}

static bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string map_caller(const std::string &pai, const std::string &from,
                       const std::string &country_code)
{
    std::string number = keep_dialable(uri_number(pai));
    if (!has_digit(number))
        number = keep_dialable(uri_number(from));
    if (!has_digit(number))
        return std::string();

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
    std::string n = keep_dialable(number);
    if (starts_with(n, "00"))
        return "+" + n.substr(2);
    if (starts_with(n, "0") && !country_code.empty())
        return "+" + country_code + n.substr(1);
    return n;
}

std::string map_called(const std::string &to_or_ruri, const feed_config &cfg)
{
    std::string user = uri_number(to_or_ruri);
    std::string number = keep_dialable(user);
    std::string canonical = canonical_number(user, cfg.country_code);
    const number_entry *fallback = nullptr;
    for (const number_entry &e : cfg.numbers) {
        if (e.sip == "*") {
            if (!fallback)
                fallback = &e;
            continue;
        }
        if (e.sip == user
            || (has_digit(number) && canonical_number(e.sip, cfg.country_code) == canonical))
            return e.local;
    }
    if (fallback)
        return fallback->local;
    if (!has_digit(number))
        return std::string();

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

    if (caller.size() > MAX_CALLER_LEN || called.empty() || called.size() > MAX_CALLED_LEN
        || !dialable_only(caller) || !dialable_only(called) || line_host(host.c_str()) != host)
        return -1;

    tm local {};
    if (!localtime_r(&when, &local) || local.tm_mon < 0 || local.tm_mon > 11)
        return -1;
    int n = std::snprintf(buf, size, "%s %2d %02d:%02d:%02d %s kernel: isdn_net: call from %s,1,0 -> %s\n",
                          months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, host.c_str(), caller.c_str(), called.c_str());
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return -1;
    return n;
}
