// network.h - the network side of registered mode: which local address
// reaches the registrar, and names resolved as the system resolves them.
#pragma once

#include <sys/types.h>

struct sa;
struct dnsc;

// The address this host would send from to reach dst (the routing table's
// answer; nothing is sent). Returns 0 or an errno value.
int source_address(const struct sa *dst, struct sa *src);

// The first address the system's resolver (hosts file, DNS, ...) gives for
// host, with port set. Returns 0 or an errno value.
int system_resolve(const char *host, unsigned short port, struct sa *addr);

// Which version of a file was read: a new file put in its place, or one
// written again within the same second, is another.
struct file_stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    long long mtime_ns;
};

// Name servers for libre's DNS client: a new client when *dnsc is nullptr
// and resolv.conf names servers, else the client's servers replaced when
// resolv.conf is not the one *stamp says. Returns 0 or an errno value.
int dns_servers_update(struct dnsc **dnsc, struct file_stamp *stamp);
