// unit_exposure.h - the most exposure systemd-analyze security may give each
// unit: checked offline on the unit files (service_unit_test) and on the
// units of the installed package under a running systemd (systemd_test).
#pragma once

constexpr double MONITOR_EXPOSURE_MOST = 5.0;          // ringwatch.service as shipped
constexpr double STRICT_MONITOR_EXPOSURE_MOST = 2.0;   // with ringwatch-strict.conf
constexpr double HOLDER_EXPOSURE_MOST = 1.0;           // ringwatch-fifo.service
constexpr double FEED_EXPOSURE_MOST = 1.5;             // ringwatch-sip.service and ringwatch-sip@.service
constexpr double PUBLISHER_EXPOSURE_MOST = 1.5;        // ringwatch-mqtt.service
