// sipmsg.h - small libre helpers for SIP messages, shared by registered
// and captured mode.
#pragma once

#include <cstddef>

struct sip_msg;

// The SIP message in len bytes at p, or nullptr when they are not one (or
// memory ran out). libre keeps a reference to the buffer a message is
// decoded from, so the bytes go into a buffer of its own; the message ends
// at msg->mb->pos, before any body.
struct sip_msg *decode_sip(const void *p, std::size_t len);

// True for an INVITE request outside a dialog (no To tag): a new call.
bool is_new_invite(const struct sip_msg *msg);

// What a capture does with each new INVITE it decodes.
typedef void(new_invite_h)(const struct sip_msg *msg);
