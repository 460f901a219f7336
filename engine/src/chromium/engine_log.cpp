/*
 * Formats one log line: severities above error also read ERROR, those below warning INFO; the
 * minimum level is checked in ENGINE_LOG, not here.
 */
#include "chromium/engine_log.hpp"

#include <iostream>

namespace engine {

void writeLog(int severity, const char* file, int line, const std::string& message) {
    const char* level = severity >= CEF_LOG_SEVERITY_ERROR ? "ERROR" : severity == CEF_LOG_SEVERITY_WARNING ? "WARNING" : "INFO";
    std::string text = std::string(level) + " @ " + file + ":" + std::to_string(line) + " -- " + message + "\n";
    std::cerr.write(text.data(), (std::streamsize)text.size());
    std::cerr.flush();
}

}
