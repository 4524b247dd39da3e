// registration.h - the one registration of registered mode, kept for the
// program's life: its REGISTERs with their back-off, the challenges, the
// local address that reaches the registrar, and the un-REGISTER at the end.
#pragma once

struct sa;
struct sip;
struct dnsc;
struct feed_config;
struct registration;
struct tls_client;

// Called with the source of each 2xx that libre matched to our REGISTER.
typedef void(registrar_h)(const struct sa *registrar, void *arg);
// Called once the un-REGISTER is answered, has failed or was not needed.
typedef void(unregistered_h)(void *arg);

// Makes the registration and sends its first REGISTER (or schedules it).
// The local transport of sip is added here (and moved when the address
// that reaches the registrar changes, with an unspecified listen address).
// Over TLS the connections are made with tlsc (nullptr for udp and tcp).
// Returns 0 or an errno value; *why then says what failed.
int registration_start(struct registration **regp, struct sip *sip, struct dnsc **dnsc,
                       const feed_config *cfg, struct tls_client *tlsc, const char *auth_user,
                       const char *password, registrar_h *regh, unregistered_h *unregh, void *arg,
                       const char **why);

// Ends the binding with an un-REGISTER; unregh follows.
void registration_end(struct registration *reg);

// The Contact's user part (the account's user).
const char *registration_user(const struct registration *reg);
