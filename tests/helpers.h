// helpers.h - the harness's small helpers: time-outs, waits, files and
// processes, shared by the tests, the soak run and the benchmark. (util.h
// holds those that need no library at all.)
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <sys/resource.h>
#include <sys/types.h>

constexpr int WAIT_MS = 5000;   // default for every wait of the harness

using steady = std::chrono::steady_clock;
steady::time_point deadline_after(int ms);
int ms_left(steady::time_point deadline);   // 0 once the deadline has passed
double seconds_since(steady::time_point t);
void sleep_ms(int ms);

// A new directory /tmp/ringwatch-test.XXXXXX; a failure (failure.h) if none can be made.
std::string make_temp_dir();
void close_fd(int *fd);   // closes *fd if open and sets it to -1

// The child of process self other than skip, found in /proc (children lists
// are not in every kernel); 0 if there is none.
pid_t find_child(pid_t self, pid_t skip = 0);
// A "Name:" field of /proc/<pid>/status in KiB (VmRSS, VmHWM); -1 if not there.
long proc_status_kib(pid_t pid, const std::string &name);

// Opens a FIFO for writing (close-on-exec), waiting for a reader; -1 if none in time.
int open_fifo_writer(const std::string &path, int timeout_ms = WAIT_MS);

// Whether text holds a date-time text "dddd/dd/dd dd:dd:dd" at position at.
bool is_date_time(const std::string &text, std::size_t at);
// Replaces every date-time text "dddd/dd/dd dd:dd:dd" by "YYYY/MM/DD HH:MM:SS",
// so that a test can compare whole outputs exactly.
std::string mask_timestamps(const std::string &text);

// The date-time text of the report of the first accepted call from caller to called.
std::string stamp_of(const std::string &out, const std::string &caller, const std::string &called);

// Exit code, or 128 + signal, as a shell reports it, of a raw wait status; else -1.
int decode_status(int status);
// The user and system CPU time in a wait4 result, in seconds.
double cpu_seconds_of(const rusage &usage);

bool wait_for(const std::function<bool()> &done, int timeout_ms = WAIT_MS);
// read_file (empty if the file cannot be read) is in util.h.
bool write_file(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);
// Whether one of process pid's descriptors is open on the file at path (the
// same file, whatever name it has in the process's own mount namespace).
bool holds_open(pid_t pid, const std::string &path);
// mkdir with mode 0755; a failure (failure.h) unless the directory is made or there.
void make_dir(const std::string &path);
