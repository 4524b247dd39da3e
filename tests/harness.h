// harness.h - the end-to-end harness, one include for the tests: the built
// daemon run in a private mount namespace (daemon_run.h, namespaces.h), the
// simulated kernel line (sim.h), TCP clients and ports (tcp.h, ports.h),
// peers and programs as child processes (child_process.h), a test CA
// (test_ca.h), a manual page against a program's messages
// (manual_pages.h), the small helpers (helpers.h, util.h) and where the
// harness's failures go (failure.h). The harness is the library
// ringwatch_harness, which the tests, the soak run and the benchmarks link.
#pragma once

#include "child_process.h"
#include "daemon_run.h"
#include "failure.h"
#include "helpers.h"
#include "manual_pages.h"
#include "namespaces.h"
#include "ports.h"
#include "sim.h"
#include "tcp.h"
#include "test_ca.h"
#include "util.h"
