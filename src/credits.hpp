#pragma once

// The host's version and the copyright notices that --version and --credits show.

#include <string>

extern const char* const programVersion;

// What the host runs on: the engine layer and the Chromium it drives.
std::string engineVersionText();

extern const std::string creditsText;
