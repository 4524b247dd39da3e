// network.cpp - which local address reaches the registrar, and names
// resolved as the system resolves them (libre's DNS client reads no hosts
// file and reads resolv.conf only when asked).

#include "network.h"

#include <re.h>

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static const char RESOLV_CONF[] = "/etc/resolv.conf";
constexpr uint32_t MAX_NAME_SERVERS = 8;

int source_address(const struct sa *dst, struct sa *src)
{
    int fd = socket(sa_af(dst), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // A UDP connect only asks the routing table.
    int err = 0;
    sa_init(src, sa_af(dst));
    if (connect(fd, &dst->u.sa, dst->len) < 0 || getsockname(fd, &src->u.sa, &src->len) < 0)
        err = errno;
    close(fd);
    if (!err)
        sa_set_port(src, 0);
    return err;
}

int system_resolve(const char *host, unsigned short port, struct sa *addr)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0)
        return rc == EAI_SYSTEM ? errno : EDESTADDRREQ;
    int err = EDESTADDRREQ;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        sa_init(addr, ai->ai_family);
        std::memcpy(&addr->u, ai->ai_addr, ai->ai_addrlen);
        addr->len = ai->ai_addrlen;
        sa_set_port(addr, port);
        err = 0;
        break;
    }
    freeaddrinfo(res);
    return err;
}

int dns_servers_update(struct dnsc **dnsc, struct file_stamp *stamp)
{
    struct stat st;
    struct file_stamp now = {0, 0, 0, 0};
    if (stat(RESOLV_CONF, &st) == 0)
        now = {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    if (*dnsc && now.dev == stamp->dev && now.ino == stamp->ino && now.size == stamp->size
        && now.mtime_ns == stamp->mtime_ns)
        return 0;
    *stamp = now;
    struct sa nsv[MAX_NAME_SERVERS];
    uint32_t nsn = MAX_NAME_SERVERS;
    char domain[256] = "";
    if (dns_srv_get(domain, sizeof domain, nsv, &nsn) != 0 || nsn == 0)
        return *dnsc ? 0 : ENOENT;   // the servers known so far stay
    if (*dnsc)
        return dnsc_srv_set(*dnsc, nsv, nsn);
    return dnsc_alloc(dnsc, nullptr, nsv, nsn);
}
