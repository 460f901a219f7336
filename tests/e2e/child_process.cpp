/*
 * Builds the strings and pointer arrays for posix_spawn: environmentWith returns owned strings,
 * and pointers exposes such strings without copying them.
 */
#include "child_process.hpp"

#include <algorithm>

extern char** environ;

namespace e2e {

std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& replaced) {
    std::vector<std::string> env;
    for(char** var = environ; *var != nullptr; ++var) {
        std::string entry = *var;
        std::string name = entry.substr(0, entry.find('='));
        // Compares whole names, so replacing HOME leaves a variable such as HOMEDIR alone.
        bool isReplaced = std::any_of(replaced.begin(), replaced.end(), [&](const auto& pair) { return pair.first == name; });
        if(!isReplaced) {
            env.push_back(entry);
        }
    }
    // Also adds variables that were not set before.
    for(const auto& [name, value] : replaced) {
        env.push_back(name + "=" + value);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> ret;
    for(std::string& s : strings) {
        ret.push_back(s.data());
    }
    ret.push_back(nullptr);
    return ret;
}

}
