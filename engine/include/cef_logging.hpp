#pragma once

// The engine's log on standard error, with Chromium's severities.

constexpr int CEF_LOG_SEVERITY_INFO = 0;
constexpr int CEF_LOG_SEVERITY_WARNING = 1;
constexpr int CEF_LOG_SEVERITY_ERROR = 2;
constexpr int CEF_LOG_SEVERITY_FATAL = 3;

extern "C" {

// The lowest severity that is written; INFO at start.
int cef_get_min_log_level();

// Sets the lowest severity that is written (the browser start-up sets it from
// its settings).
void cef_set_min_log_level(int severity);

// Writes "[<SEVERITY>:<file>(<line>)] <message>" when the severity is written;
// a FATAL message then aborts the process.
void cef_log(const char* file, int line, int severity, const char* message);

}
