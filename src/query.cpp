// query.cpp - the one-line reply to a client of the query port.

#include "ringwatch.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

void format_address(in_addr addr, char *buf, std::size_t size)
{
    const auto *b = reinterpret_cast<const unsigned char *>(&addr.s_addr);
    std::snprintf(buf, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// A host named as a target hears of its target's most recent call, every
// other host of the most recent call of all; nothing while there is none.
void serve_query(int fd, in_addr peer)
{
    char name[FIELD_LEN];
    format_address(peer, name, sizeof name);
    int t = find_target(name);
    const call_record *rec = t >= 0 ? &target_table[t].last : &last_call;
    if (!rec->called[0])
        return;

    char reply[3 * FIELD_LEN + 8];
    int n = std::snprintf(reply, sizeof reply, "%s %s %s\r\n", rec->when, rec->caller, rec->called);
    if (n > 0)
        (void)!write(fd, reply, static_cast<std::size_t>(n));
}
