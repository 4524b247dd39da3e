// sipmsg.cpp - small libre helpers for SIP messages.

#include "sipmsg.h"

#include <re.h>

struct sip_msg *decode_sip(const void *p, std::size_t len)
{
    struct mbuf *mb = mbuf_alloc(len ? len : 1);
    if (!mb)
        return nullptr;
    struct sip_msg *msg = nullptr;
    if (mbuf_write_mem(mb, static_cast<const uint8_t *>(p), len) == 0) {
        // The write left pos at the end, and decoding reads from pos, so without this it would
        // find no bytes.
        mb->pos = 0;
        if (sip_msg_decode(&msg, mb) != 0)
            msg = nullptr;
    }
    // Needed on both paths: a decoded message holds its own reference, and after a failure this
    // frees the buffer.
    mem_deref(mb);
    return msg;
}

bool is_new_invite(const struct sip_msg *msg)
{
    return msg->req && pl_strcmp(&msg->met, "INVITE") == 0 && !pl_isset(&msg->to.tag);
}
