// publisher.cpp - ringwatch-mqtt started and stopped for a case (publisher.h).

#include "publisher.h"

#include "helpers.h"
#include "peers.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs ringwatch-mqtt as a child whose settings, socket, state and error output all lie in the
// case's directory. The child's standard error goes to publisher.err, which publisher_said
// searches while the child runs and stop_publisher returns whole after its exit. Both find the
// file through the dir that start_publisher stores.
void start_publisher(publisher_run *p, const std::string &dir, int port)
{
    p->dir = dir;
    p->socket = dir + "/calls";
    std::string conf = dir + "/mqtt.conf";
    std::ofstream(conf) << "broker 127.0.0.1\nport " << port << "\nkeepalive 5\ndiscovery no\nqueue 10000\n";
    chmod(conf.c_str(), 0600);
    mkdir((dir + "/state").c_str(), 0700);
    p->pid = fork();
    if (p->pid < 0)
        die("fork");
    if (p->pid == 0) {
        int err = open((dir + "/publisher.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        execl(RINGWATCH_MQTT_BIN, RINGWATCH_MQTT_BIN, "-c", conf.c_str(), "-socket", p->socket.c_str(), "-state",
              (dir + "/state").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The socket file is the sign of readiness. A failed exec leaves none, so the wait then runs
    // out after 5 s.
    if (!wait_for([&] { return file_exists(p->socket); }, 5000))
        die("ringwatch-mqtt did not make its socket");
}

bool publisher_said(const publisher_run &p, const std::string &text)
{
    // Opened anew and read from the start on each call, so repeated polling sees text added since.
    std::ifstream in(p.dir + "/publisher.err");
    std::stringstream all;
    all << in.rdbuf();
    return all.str().find(text) != std::string::npos;
}

std::string stop_publisher(publisher_run *p)
{
    if (p->pid > 0) {
        kill(p->pid, SIGTERM);
        // Waiting for the exit before reading the file makes sure that messages written during
        // shutdown are included.
        waitpid(p->pid, nullptr, 0);
        p->pid = 0;
    }
    std::ifstream in(p->dir + "/publisher.err");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
