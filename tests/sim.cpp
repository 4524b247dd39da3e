// sim.cpp - runs the built ringwatch-sim (sim.h).

#include "sim.h"

#include "failure.h"
#include "helpers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RINGWATCH_SIM_BIN
#error "RINGWATCH_SIM_BIN must name the built simulator"
#endif

sim_result run_sim(const std::vector<std::string> &args, const std::optional<std::string> &input,
                   int timeout_ms)
{
    sim_result res;
    int in[2] = {-1, -1}, out[2], err[2];
    if ((input && pipe2(in, O_CLOEXEC) < 0) || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
        harness_failure(std::string("pipe: ") + std::strerror(errno));
        return res;
    }
    std::vector<std::string> argv_text {RINGWATCH_SIM_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : argv_text)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        int devnull = input ? -1 : open("/dev/null", O_RDONLY);
        dup2(input ? in[0] : devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close_range(3, ~0U, 0);
        execv(argv[0], argv.data());
        std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    if (input)
        close(in[0]);
    close(out[1]);
    close(err[1]);
    if (child < 0) {
        harness_failure(std::string("fork: ") + std::strerror(errno));
        close(out[0]);
        close(err[0]);
        if (input)
            close(in[1]);
        return res;
    }

    int in_fd = input ? in[1] : -1;
    if (in_fd >= 0)
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    std::size_t in_done = 0;
    if (in_fd >= 0 && input->empty())
        close_fd(&in_fd);
    int out_fd = out[0], err_fd = err[0];
    auto deadline = deadline_after(timeout_ms);
    bool timed_out = false;
    while (out_fd >= 0 || err_fd >= 0) {
        int left = ms_left(deadline);
        if (left == 0) {
            timed_out = true;
            break;
        }
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (poll(fds, 3, left) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            ssize_t n = ::write(in_fd, input->data() + in_done, input->size() - in_done);
            if (n > 0)
                in_done += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_done == input->size())
                close_fd(&in_fd);
        }
        for (int i = 1; i < 3; ++i) {
            if (!fds[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 1 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                close_fd(i == 1 ? &out_fd : &err_fd);
        }
    }
    close_fd(&in_fd);
    close_fd(&out_fd);
    close_fd(&err_fd);
    if (timed_out)
        kill(child, SIGKILL);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    res.status = timed_out ? -1 : decode_status(status);
    return res;
}

std::string sim_lines(const std::vector<std::string> &args, const std::optional<std::string> &input)
{
    sim_result r = run_sim(args, input);
    if (r.status != 0)
        harness_failure("ringwatch-sim failed (status " + std::to_string(r.status) + "): " + r.err);
    return r.out;
}
