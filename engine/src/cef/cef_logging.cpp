/*
 * Writes log lines to standard error and ends the program after a fatal one. Messages below the
 * process-wide minimum severity are dropped, but a fatal severity aborts even when its message was
 * filtered out.
 */
#include "cef_logging.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Atomic, so the level can be read and changed from several threads without a lock.
std::atomic<int> minLogLevel{CEF_LOG_SEVERITY_INFO};

const char* severityName(int severity) {
    static const char* const names[] = {"INFO", "WARNING", "ERROR", "FATAL"};
    // Must come before the lookup, because the severity itself is the index into the four names.
    if(severity < CEF_LOG_SEVERITY_INFO || severity > CEF_LOG_SEVERITY_FATAL) {
        return "VERBOSE";
    }
    return names[severity];
}

std::string baseName(const char* file) {
    std::string path = file != nullptr ? file : "";
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}

int cef_get_min_log_level() {
    return minLogLevel.load();
}

void cef_set_min_log_level(int severity) {
    minLogLevel.store(severity);
}

void cef_log(const char* file, int line, int severity, const char* message) {
    if(severity >= cef_get_min_log_level()) {
        std::ostringstream ss;
        ss << '[' << severityName(severity) << ':' << baseName(file) << '(' << line << ")] " << (message != nullptr ? message : "") << '\n';
        // The line is built in full first, so output from several threads is less likely to mix
        // within it.
        std::cerr << ss.str();
        std::cerr.flush();
    }
    if(severity >= CEF_LOG_SEVERITY_FATAL) {
        abort();
    }
}
