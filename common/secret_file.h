// secret_file.h - reading a file that holds a secret (a password, or
// settings that name one), as the programs beside the monitor do: it must
// be a regular file that others may not read, and the process that holds
// the secret keeps it to itself.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

// Who besides the owner may write a secret file.
enum secret_writers {
    ANY_WRITERS,     // the mode bits for writing are not looked at
    OWNER_WRITES,    // neither the group nor others may write it
};

// What is wrong with a secret file as stat shows it: not a regular file,
// writable by group or others (with OWNER_WRITES), readable by others;
// empty when nothing.
std::string secret_file_fault(mode_t mode, const char *path, secret_writers writers);

// Sets *error to text and errno to err; returns -1.
int file_error(std::string *error, const std::string &text, int err);

// Reads at most max bytes of a file that passes secret_file_fault into
// *text (what lies beyond is left unread). On error returns -1 with the
// message in *error and errno the system's error where a system call
// failed, else 0. The caller wipes *text when it is done with it.
int read_secret_file(const char *path, std::size_t max, secret_writers writers, std::string *text,
                     std::string *error);

// The length of text's first line: up to its LF, without a CR before it.
std::size_t first_line_length(const std::string &text);

// Keeps what this process holds in it: no core file, no ptrace by other
// users. (A secret read from a file is not in the process listing either.)
void protect_memory();
