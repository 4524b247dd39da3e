// report.h - the one place ringwatch-mqtt's messages go through: standard
// error, "ringwatch-mqtt: " first (under systemd the journal keeps it).
#pragma once

#define MQTT_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

void mqtt_report(const char *fmt, ...) MQTT_PRINTF_LIKE(1, 2);
