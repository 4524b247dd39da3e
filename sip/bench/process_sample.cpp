// process_sample.cpp - /proc/PID/stat and /proc/PID/status read for one figure.

#include "process_sample.h"

#include "util.h"

#include <sstream>
#include <string>

#include <unistd.h>

long cpu_ms(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks and parentheses: the fields start behind the last ')'.
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream f(stat.substr(end + 1));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; i++) {   // state is field 3, utime 14, stime 15
        if (i == 14)
            utime = std::stoll(field);
        else if (i == 15)
            stime = std::stoll(field);
    }
    long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<long>((utime + stime) * 1000 / ticks) : -1;
}

long rss_kb(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("\nVmRSS:");
    if (at == std::string::npos)
        return -1;
    return std::strtol(status.c_str() + at + 7, nullptr, 10);
}
