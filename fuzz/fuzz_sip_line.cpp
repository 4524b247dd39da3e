// Fuzz target for ringwatch-sip's number mapping and the call line it
// writes: whatever the headers say, the line is one well-formed call line
// that the monitor reads back as exactly this call, or there is none.
//
// Input: one selector byte, then fields separated by zero bytes:
// P-Asserted-Identity, From, To, a number table key and its local number.
//   bit 0 of the selector: a country code (49) is set
//   bit 1 of the selector: the table line is used
//   bit 2 of the selector: From and To go through what -t does (an INVITE
//                          made of them and decoded), P-Asserted-Identity unused

#include "calls.h"
#include "check.h"
#include "config.h"
#include "number.h"
#include "ringwatch.h"

#include <re.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

static bool only(const std::string &s, const char *allowed)
{
    for (char c : s)
        if (!c || !std::strchr(allowed, c))
            return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned selector = data[0];
    std::vector<std::string> fields(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    fields.resize(5);

    feed_config cfg;
    if (selector & 1)
        cfg.country_code = "49";
    cfg.numbers.push_back({"+4930123456", "456"});
    if ((selector & 2) && !fields[3].empty() && !fields[4].empty() && fields[4].size() <= MAX_CALLED_LEN
        && only(fields[4], "0123456789+*#"))
        cfg.numbers.push_back({fields[3], fields[4]});

    call_texts call;
    if (selector & 4) {
        struct sip_msg *msg = invite_for(fields[1], fields[2]);
        if (!msg)
            return 0;
        call = call_texts_of(msg);
        mem_deref(msg);
    } else {
        call.pai = fields[0];
        call.from = fields[1];
        call.to = fields[2];
        call.request_uri = fields[2];
    }

    std::string caller, called;
    char line[CALL_LINE_LEN];
    int n = call_line(call, cfg, "box", 1765184707, &caller, &called, line, sizeof line);
    CHECK(caller.size() <= MAX_CALLER_LEN && only(caller, "0123456789*#"));
    if (n < 0)
        return 0;

    CHECK(n > 0 && static_cast<size_t>(n) < sizeof line && static_cast<size_t>(n) < PIPE_BUF);
    CHECK(std::strlen(line) == static_cast<size_t>(n));
    CHECK(std::strchr(line, '\n') == line + n - 1);
    CHECK(!called.empty() && called.size() <= MAX_CALLED_LEN && only(called, "0123456789+*#"));

    const std::string text(line, static_cast<size_t>(n));
    const std::string expected_tail = " box kernel: isdn_net: call from " + caller + ",1,0 -> " + called + "\n";
    CHECK(text.size() > expected_tail.size()
          && text.compare(text.size() - expected_tail.size(), std::string::npos, expected_tail) == 0);

    char monitor_caller[FIELD_LEN], monitor_called[FIELD_LEN];
    CHECK(parse_call_line(line, true, monitor_caller, sizeof monitor_caller, monitor_called,
                          sizeof monitor_called) == 0);
    CHECK("0" + caller == monitor_caller);
    CHECK(called == monitor_called);
    return 0;
}
