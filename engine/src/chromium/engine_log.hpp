#pragma once

// Log lines of the engine's own code, in the program's format
// ("<LEVEL> @ <file>:<line> -- <message>"); any thread.

#include <sstream>
#include <string>

#include "cef_logging.hpp"

namespace engine {

// Writes the line in one piece to standard error when severity reaches the minimum log level.
void writeLog(int severity, const char* file, int line, const std::string& message);

}

#define ENGINE_LOG(severity, parts) \
    do { \
        if((severity) >= cef_get_min_log_level()) { \
            std::ostringstream engineLogStream_; \
            engineLogStream_ << parts; \
            engine::writeLog((severity), __FILE__, __LINE__, engineLogStream_.str()); \
        } \
    } while(false)
