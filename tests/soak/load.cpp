// load.cpp - the load run's input (load.h).

#include "load.h"

#include <iterator>

// The first rule that matches a called number decides, and files_for() repeats that outcome by
// hand: a change to a log rule here needs the same change there. The exec rule appends caller and
// called number to commands.out, which the load run compares line by line.
const char load_config[] =
    "# calls to 45 and 46 go to the office and to one host each, 47 to a third host;\n"
    "# the second rule for 45 is never used, so 127.0.0.9 never hears of a call\n"
    "log 45 127.0.0.3 office\n"
    "log 46 127.0.0.5 office\n"
    "log 47 127.0.0.7\n"
    "log 45 127.0.0.9\n"
    "exec 50 * echo %p %m >> commands.out\n";

std::vector<std::string> files_for(const std::string &called)
{
    if (called == "45")
        return {"ringwatch-127.0.0.3.log", "ringwatch-office.log"};
    if (called == "46")
        return {"ringwatch-127.0.0.5.log", "ringwatch-office.log"};
    if (called == "47")
        return {"ringwatch-127.0.0.7.log"};
    // Numbers without a log rule end up here: 48, 49, 50 and the called number of 31 nines from
    // add_edge_call().
    return {"ringwatch.log"};
}

const std::vector<std::string> load_files = {"ringwatch.log", "ringwatch-127.0.0.3.log", "ringwatch-127.0.0.5.log",
                                             "ringwatch-127.0.0.7.log", "ringwatch-office.log",
                                             "ringwatch-127.0.0.9.log"};

// Adds exactly n lines, since each path through add_one() ends in one add_line(). The load run
// relies on this to place its markers.
void load_generator::add(long n)
{
    for (long k = 0; k < n; ++k)
        add_one();
}

call_id load_generator::add_fresh_call(const std::string &called)
{
    std::string caller = next_caller();
    // The caller is new, so this can never equal the last call and is always expected as accepted.
    add_call(caller + " " + called + "\n", {"0" + caller, called});
    return calls.back().id;
}

std::string load_generator::pick_called()
{
    // Out of 20 entries, 45 has five, 46, 48 and 49 have four each and 47 has three, so a share of
    // 25, 20 or 15 percent.
    static const char *const numbers[] = {"45", "45", "45", "45", "45", "46", "46", "46", "46", "47",
                                          "47", "47", "48", "48", "48", "48", "49", "49", "49", "49"};
    // About one call in 200 runs a command.
    if (pick(200) == 0)
        return "50";   // runs a command
    return numbers[pick(20)];
}

void load_generator::add_line(const std::string &item)
{
    items += item;
    ++lines;
}

// Records what the monitor should make of a call line, by comparing it with the last accepted
// call. Two lines without a caller number show why this is needed: "- 45" twice, with no other
// accepted call between, gives the id "0", "45" both times, and the second is a repeat though
// nobody copied it. Lines that go straight to add_line() leave the last call as it is.
void load_generator::add_call(const std::string &item, const call_id &id)
{
    add_line(item);
    if (have_last_ && id == last_) {
        calls.push_back({id, true});
        return;
    }
    calls.push_back({id, false});
    have_last_ = true;
    last_ = id;
    last_item_ = item;
}

std::string load_generator::logger_line(const std::string &text)
{
    return "Dec 18 16:50:01 localhost " + text;
}

void load_generator::add_one()
{
    // The limits are cumulative: 36 percent plain calls, 10 repeats, 25 other lines, 19 malformed
    // ones, 5 edge calls and 5 long lines.
    unsigned kind = pick(100);
    if (kind < 36) {
        std::string called = pick_called();
        if (pick(50) == 0) {
            add_call("- " + called + "\n", {"0", called});   // no caller number
        } else {
            std::string caller = next_caller();
            add_call(caller + " " + called + "\n", {"0" + caller, called});
        }
    } else if (kind < 46) {
        // Before the first accepted call there is nothing to copy, so another kind is drawn; still
        // only one line is added.
        if (!have_last_) {
            add_one();
            return;
        }
        // The last call stays the same, so several copies in a row are all repeats of it.
        add_line(last_item_);   // a copy of the last accepted call: a repeat
        calls.push_back({last_, true});
    } else if (kind < 71) {
        add_other_line();
    } else if (kind < 90) {
        add_malformed();
    } else if (kind < 95) {
        add_edge_call();
    } else {
        add_long_line();
    }
}

void load_generator::add_other_line()
{
    // Some of these come close to a call line, such as the one that stops right behind "call
    // from". None is entered in calls, so a report for one would upset the counts of the load run.
    static const char *const others[] = {
        "CRON[2211]: (root) CMD (run-parts /etc/cron.hourly)",
        "sshd[912]: Accepted publickey for admin from 192.0.2.7 port 50122 ssh2",
        "kernel: isdn_net: ippp0: hangup",
        "kernel: eth0: link up, 100Mbps, full-duplex",
        "kernel: isdn_net: call from",
        "kernel: isdn: HiSax: dial 45",
        "rsyslogd: [origin software=\"rsyslogd\"] rsyslogd was HUPed",
        "kernel: ISDN call from 301 to 45"};
    add_line("raw " + logger_line(others[pick(std::size(others))]) + "\n");
}

void load_generator::add_malformed()
{
    // A caller is used up even though no call is expected. Should the monitor accept such a line,
    // its entry matches no expected call and shows up as extra.
    std::string c = next_caller();
    switch (pick(10)) {
    case 0:   // service indicator 7: no telephone call
        add_line(c + " 45 7\n");
        break;
    case 1:
        add_line(c + " 46 11\n");
        break;
    case 2:   // one comma only
        add_line("raw " + logger_line("kernel: isdn_net: call from " + c + ",1 -> 45") + "\n");
        break;
    case 3:   // no arrow
        add_line("raw " + logger_line("kernel: isdn_net: call from " + c + ",1,0 45") + "\n");
        break;
    case 4:   // no called number
        add_line("raw " + logger_line("kernel: isdn_net: call from " + c + ",1,0 ->") + "\n");
        break;
    case 5:   // only three fields before "kernel:"
        add_line("raw 16:50:01 localhost kernel: isdn_net: call from " + c + ",1,0 -> 45\n");
        break;
    case 6:   // the kernel's own format on a logger FIFO
        add_line("raw <6>isdn_net: call from " + c + ",1,0 -> 45\n");
        break;
    case 7:   // a caller number of 32 characters with its "0"
        // With a caller of 7 digits this puts 24 sevens in front, 31 characters in all, and the
        // "0" makes 32. The edge call below stays one shorter and is accepted.
        add_line(std::string(31 - c.size(), '7') + c + " 48\n");
        break;
    case 8:   // a called number of 32 characters
        add_line(c + " " + std::string(32, '4') + "\n");
        break;
    default:   // another arrow
        add_line("raw " + logger_line("kernel: isdn_net: call from " + c + ",1,0 => 45") + "\n");
        break;
    }
}

void load_generator::add_edge_call()
{
    std::string c = next_caller();
    switch (pick(4)) {
    case 0:   // service indicator 01 converts to 1
        add_call(c + " 47 01\n", {"0" + c, "47"});
        break;
    case 1: {   // a caller of 31 characters with its "0", a called number of 31
        // 23 threes and the 7 digits make 30 characters, 31 with the "0".
        std::string caller = std::string(30 - c.size(), '3') + c;
        std::string called(31, '9');
        add_call(caller + " " + called + "\n", {"0" + caller, called});
        break;
    }
    case 2:   // several blanks between the fields, a padded day
        add_call("raw Dec  8  16:50:01   localhost   kernel: isdn_net: call from " + c + ",1,0 ->   49\n",
                 {"0" + c, "49"});
        break;
    default:   // a tab behind the arrow
        add_call("raw " + logger_line("kernel: isdn_net: call from " + c + ",1,0 ->\t46") + "\n",
                 {"0" + c, "46"});
        break;
    }
}

void load_generator::add_long_line()
{
    std::string c = next_caller();
    switch (pick(3)) {
    case 0:
        // Neither piece, 255 bytes or the 45 behind them, holds a call. It still counts as one
        // line fed.
        add_line("raw " + std::string(300, 'x') + "\n");
        break;
    case 1: {   // a call line padded with blanks: the call is in the first piece
        std::string line = logger_line("kernel: isdn_net: call from " + c + ",1,0 -> 46");
        // The call text takes 71 bytes with a 7-digit caller, so it lies well within the first
        // 255; the second piece is 45 blanks.
        line.resize(300, ' ');
        add_call("raw " + line + "\n", {"0" + c, "46"});
        break;
    }
    default:   // 255 bytes of noise, then a call line: the rest is the call
        // The noise must be exactly 255 bytes long: one more or less and the second piece would
        // not begin with the time stamp.
        add_call("raw " + std::string(255, 'y') + logger_line("kernel: isdn_net: call from " + c + ",1,0 -> 47") +
                     "\n",
                 {"0" + c, "47"});
        break;
    }
}
