#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "bookmarks.hpp"

// Every test gets its own settings folder: XDG_CONFIG_HOME points to a fresh
// folder and `globals` is made for it.
class SettingsFolderTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path configHome() const { return configHome_; }
    std::filesystem::path bookmarkFile() const;

private:
    std::filesystem::path configHome_;
    std::optional<std::string> savedConfigHome_;
};

// The 8 bytes of the value, least significant first.
std::string le64(uint64_t value);

// A bookmark file holding the bookmarks, in the file's own format.
std::string bookmarkFileBytes(const std::map<uint64_t, Bookmark>& bookmarks);

std::string readFileBytes(const std::filesystem::path& path);
void writeFileBytes(const std::filesystem::path& path, const std::string& bytes);

// The captured standard error must be exactly one log line of the level
// ending with " -- " and the message.
void expectOnlyLogLine(const std::string& captured, const std::string& level, const std::string& message);

// While it lives, no file of this process can grow past the given size: a
// write beyond it fails instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    uint64_t savedSoftLimit_;
    void (*savedHandler_)(int);
};
