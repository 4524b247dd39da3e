// wire.h - INVITE -> 180 of each answering side as the loopback interface
// carries it: from the INVITE that kamailio sends to its port to the 180
// that leaves that port, so without the callers' and kamailio's own time.
// A capture on lo (root) for a few UDP ports: ringwatch-sip's, the phone's.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

struct pcap;

class wire_watch {
public:
    ~wire_watch();
    // Captures UDP to and from these ports on lo; false (why says it) if it cannot.
    [[nodiscard]] bool start(const std::vector<int> &ports, std::string *why);
    void stop();
    // After stop(): INVITE in -> 180 out of each call that rang on this port, in ms.
    std::vector<double> ring_ms(int port) const;
    long dropped = 0;   // packets the capture missed (the kernel's count)

private:
    void run();
    void packet(long long t_us, const unsigned char *p, unsigned len);
    struct side {
        std::map<std::string, long long> invite;   // Call-ID -> when the first INVITE came in
        std::map<std::string, long long> ringing;  // Call-ID -> when the first 180 went out
    };
    std::map<int, side> sides_;
    pcap *pcap_ = nullptr;
    int link_header_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_ {false};
};
