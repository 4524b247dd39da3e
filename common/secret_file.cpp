// secret_file.cpp - reading a secret file: what anyone may see of it (it
// needs no right to read it) first, then what needs that right.

#include "secret_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Reads a file that holds a secret, once its type and mode pass, and limits how the process's
// memory can be exposed. read_secret_file applies secret_file_fault twice, to the path and then to
// the opened descriptor, and reports failures through file_error.
std::string secret_file_fault(mode_t mode, const char *path, secret_writers writers)
{
    if (!S_ISREG(mode))
        return std::string(path) + " is not a regular file";
    if (writers == OWNER_WRITES && (mode & (S_IWGRP | S_IWOTH)))
        return std::string(path) + " is writable by group or others: chmod go-w it";
    if (mode & S_IROTH)
        return std::string(path) + " is readable by every user: chmod o-r it";
    return std::string();
}

int file_error(std::string *error, const std::string &text, int err)
{
    *error = text;
    // Set after the assignment, which may itself change errno.
    errno = err;
    return -1;
}

static int read_error(std::string *error, const char *path, int err)
{
    return file_error(error, std::string("cannot read ") + path + ": " + std::strerror(err), err);
}

int read_secret_file(const char *path, std::size_t max, secret_writers writers, std::string *text,
                     std::string *error)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link is refused as not a regular file.
    if (lstat(path, &st) != 0)
        return read_error(error, path, errno);
    std::string fault = secret_file_fault(st.st_mode, path, writers);
    if (!fault.empty())
        return file_error(error, fault, 0);
    // O_NOFOLLOW refuses a link put there since the lstat, and O_NONBLOCK keeps the open from
    // waiting on a FIFO.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return read_error(error, path, errno);
    // the file opened is checked again: it may have been replaced meanwhile
    fault = fstat(fd, &st) != 0 ? std::string(path) + " is not a regular file"
                                : secret_file_fault(st.st_mode, path, writers);
    if (!fault.empty()) {
        close(fd);
        return file_error(error, fault, 0);
    }
    text->clear();
    char buf[4096];
    int status = 0;
    while (text->size() < max) {
        // With max 5000, a long file is read as at most 4096 bytes, then the remaining 904.
        std::size_t want = max - text->size();
        ssize_t n = read(fd, buf, want < sizeof buf ? want : sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            // Bytes read before the error stay in *text, so the caller has to wipe it on failure
            // too.
            status = read_error(error, path, err);
            break;
        }
        if (n == 0)
            break;
        text->append(buf, static_cast<std::size_t>(n));
    }
    // Saved because close may change the errno that the caller is to see.
    int err = errno;
    close(fd);
    // Unlike a plain memset, this wipe is not optimised away although buf is not used again.
    explicit_bzero(buf, sizeof buf);
    errno = err;
    return status;
}

std::size_t first_line_length(const std::string &text)
{
    std::size_t len = text.find('\n');
    if (len == std::string::npos)
        len = text.size();
    // "abc\r\n" gives 3; without an LF the whole text counts as the line.
    if (len > 0 && text[len - 1] == '\r')
        len--;
    return len;
}

void protect_memory()
{
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}
