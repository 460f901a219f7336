#pragma once

// The few operating-system services that the host and the plug-in need,
// behind one small interface. Paths are std::filesystem::path built from UTF-8.

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The system's folder for temporary files: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporaryPath();

// Creates one folder, readable only by its owner (mode 0700). False when it
// exists already or cannot be made.
bool createPrivateDirectory(const std::filesystem::path& path);

// Removes an empty folder. False on failure.
bool removeDirectory(const std::filesystem::path& path);

// Deletes a file. False on failure.
bool deleteFile(const std::filesystem::path& path);

// The value of an environment variable, or none when it is not set.
std::optional<std::string> getEnvironmentVariable(const std::string& name);

// The system's message for the last error of this thread, or "Unknown error".
std::string lastErrorText();

}
