#pragma once

// A private folder with a fresh random name under the system's temporary path,
// removed with its owner. Its owner empties it first.

#include <filesystem>

class TempDir {
public:
    // Creates the folder; failing to is fatal. Made through a shared pointer.
    TempDir();
    // Removes the folder; when that fails it logs a warning and leaves it.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const;

private:
    std::filesystem::path path_;
};
