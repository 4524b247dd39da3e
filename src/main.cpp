// main.cpp - start-up: the steps from the command line to the event loop.

#include "ringwatch.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    answer_info_request(argc, argv);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    pid_t pid = fork();
    if (pid < 0)
        fatal_perror("fork");
    if (pid > 0)
        return 0;

    parse_command_line(argc, argv);
    read_config();
    open_source();
    open_listener();
    empty_target_files();
    write_pid_file();
    listen(listen_fd, LISTEN_BACKLOG);
    run_event_loop();
}
