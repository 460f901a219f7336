#pragma once

// A private folder with a fresh random name under the system's temporary path,
// removed with its owner. Its owner empties it first. A panic removes it with
// whatever it holds.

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

    // Removes every existing TempDir's folder with its content; for a panic,
    // which ends the process without running destructors.
    static void removeAllAtPanic();

private:
    std::filesystem::path path_;
};
