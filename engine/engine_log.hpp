#pragma once

// Log lines of the engine's own code through the engine's log.

#include <sstream>

#include "cef_logging.hpp"

#define ENGINE_LOG(severity, parts) \
    do { \
        if((severity) >= cef_get_min_log_level()) { \
            std::ostringstream engineLogStream_; \
            engineLogStream_ << parts; \
            cef_log(__FILE__, __LINE__, (severity), engineLogStream_.str().c_str()); \
        } \
    } while(false)
