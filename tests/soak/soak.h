// soak.h - what every run of the soak program shares: the harness, the
// soak's own pieces, its options (set in ringwatch_soak.cpp) and the fixture.
#pragma once

#include <string>

#include "harness.h"

#include "call_logs.h"
#include "feeding.h"
#include "figures.h"
#include "load.h"
#include "queries.h"
#include "soak_helpers.h"

extern long load_lines;          // lines fed in the load run
extern unsigned load_seed;
extern bool long_mode;
extern std::string full_fs_dir;  // a 64 KiB tmpfs in this process's mount namespace
extern std::string full_fs_why;  // why there is none
extern std::string load_fs_dir;  // a tmpfs for the load's log files; empty: the run's directory
extern int load_clients;         // --clients N: query clients in the load run, on 127.0.0.2 on
extern bool log_on_disk;         // --log-on-disk: the load's log files in the run's directory
extern std::string soak_dir;     // holds both

using soak = daemon_test;
