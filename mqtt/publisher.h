// publisher.h - the resident publisher: the hand-over socket, the queue
// and the broker's connection in one poll loop, until SIGTERM or SIGINT.
#pragma once

#include "settings.h"

#include <string>

// Runs with settings that settings_read accepted; takes the password
// (wiped once the library has its copy). Returns the exit status.
int publisher_run(const mqtt_settings &cfg, std::string *password, const char *socket_path,
                  const char *state_dir);
