// process_sample.h - what a process of the run uses, from /proc: its CPU
// time and its resident memory.
#pragma once

#include <sys/types.h>

// User and system CPU time process pid has used, in milliseconds; -1 if it is gone.
long cpu_ms(pid_t pid);
// Its resident memory (VmRSS), in kB; -1 if it is gone.
long rss_kb(pid_t pid);
