#pragma once

// Looks up processes in /proc, for tests that check what a program started.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace processtable {

inline std::string readProcFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The parent process id in a /proc/<pid>/stat text (the field after the state).
inline pid_t parentOf(const std::string& stat) {
    size_t end = stat.rfind(')');
    if(end == std::string::npos || end + 2 > stat.size()) {
        return 0;
    }
    std::istringstream fields(stat.substr(end + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// When the process started, in clock ticks since the system's start (the
// 22nd field of a /proc/<pid>/stat text); 0 when unknown.
inline unsigned long long startTimeOf(const std::string& stat) {
    size_t end = stat.rfind(')');
    if(end == std::string::npos || end + 2 > stat.size()) {
        return 0;
    }
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    for(int number = 3; number < 22 && fields >> field; ++number) {
    }
    unsigned long long ticks = 0;
    fields >> ticks;
    return ticks;
}

// The state letter of a /proc/<pid>/stat text ('T' when stopped).
inline char stateOf(const std::string& stat) {
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// The children of parent whose command lines hold the text.
inline std::vector<pid_t> childrenWith(pid_t parent, const std::string& text) {
    std::vector<pid_t> children;
    for(const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if(name.find_first_not_of("0123456789") == std::string::npos && parentOf(readProcFile(entry.path() / "stat")) == parent &&
           readProcFile(entry.path() / "cmdline").find(text) != std::string::npos) {
            children.push_back(std::stoi(name));
        }
    }
    return children;
}

// A child of parent whose command line holds the text; 0 when none runs.
inline pid_t childWith(pid_t parent, const std::string& text) {
    std::vector<pid_t> children = childrenWith(parent, text);
    return children.empty() ? 0 : children.front();
}

inline bool processExists(pid_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

}
