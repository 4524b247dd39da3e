// registered.h - registered mode: ringwatch-sip as one more device of a
// SIP account, with libre.
#pragma once

#include "config.h"

#include <string>

// Registers, answers each new call with 180 Ringing and never takes it,
// until SIGTERM or SIGINT; then unregisters. Returns the exit status.
int registered_run(const feed_config *cfg, const std::string &password);
