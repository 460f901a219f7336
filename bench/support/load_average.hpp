#pragma once

// The machine's load average, for the figures a benchmark prints.

#include <fstream>
#include <string>

namespace bench {

// "1 5 15": the load averages over 1, 5 and 15 minutes.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}
