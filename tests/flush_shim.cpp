// flush_shim.cpp - preloaded into a daemon under test (LD_PRELOAD), it notes
// every write and every flush the daemon asks for, with the path of the
// descriptor, one line each, in the file that RINGWATCH_FLUSH_LOG names:
//   write PATH / fsync PATH / fdatasync PATH / syncfs PATH / sync
// Each call goes on to the C library's own function. A note is one
// O_APPEND write of a whole line, so processes sharing the file cannot
// tear each other's lines.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void note(const char *call, int fd)
{
    const char *log = std::getenv("RINGWATCH_FLUSH_LOG");
    if (!log)
        return;
    int saved = errno;
    char path[512] = "";
    if (fd >= 0) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        path[n > 0 ? n : 0] = '\0';
    }
    char line[600];
    int len = fd >= 0 ? std::snprintf(line, sizeof line, "%s %s\n", call, path)
                      : std::snprintf(line, sizeof line, "%s\n", call);
    int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out >= 0 && len > 0) {
        // The raw system call: this shim's own write would note itself.
        (void)!syscall(SYS_write, out, line, static_cast<std::size_t>(len));
        close(out);
    }
    errno = saved;
}

}   // namespace

extern "C" {

ssize_t write(int fd, const void *buf, std::size_t count)
{
    static auto real = next<ssize_t (*)(int, const void *, std::size_t)>("write");
    ssize_t n = real(fd, buf, count);
    note("write", fd);
    return n;
}

// fsync, fdatasync and syncfs take a descriptor and return an int.
#define NOTED_FD_CALL(name)                                  \
    int name(int fd)                                         \
    {                                                        \
        static auto real = next<int (*)(int)>(#name);        \
        int rc = real(fd);                                   \
        note(#name, fd);                                     \
        return rc;                                           \
    }

NOTED_FD_CALL(fsync)
NOTED_FD_CALL(fdatasync)
NOTED_FD_CALL(syncfs)

void sync()
{
    static auto real = next<void (*)()>("sync");
    real();
    note("sync", -1);
}

}   // extern "C"
