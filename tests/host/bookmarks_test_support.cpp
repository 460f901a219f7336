/*
 * Gives the bookmark tests a private settings folder, composes bookmark files byte by byte, and
 * makes large file writes fail on demand. SetUp points XDG_CONFIG_HOME at a new folder and
 * TearDown puts the old state back. The byte builders do not call the store, so they can serve as
 * the expected value for what it writes.
 */
#include "bookmarks_test_support.hpp"

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>

#include <sys/resource.h>

#include "config.hpp"
#include "globals.hpp"
#include "platform.hpp"

void SettingsFolderTest::SetUp() {
    std::random_device rd;
    configHome_ = platform::temporaryPath() / ("wandelcroft_bookmarks_test_" + std::to_string(rd()) + std::to_string(rd()));
    // create_directory returns false for a folder that already exists, so a name clash stops the
    // test.
    ASSERT_TRUE(std::filesystem::create_directory(configHome_));
    savedConfigHome_ = platform::getEnvironmentVariable("XDG_CONFIG_HOME");
    ASSERT_TRUE(platform::setEnvironmentVariable("XDG_CONFIG_HOME", configHome_.string()));
    // Made after the variable is set, so that a path derived from it lies in the new folder.
    globals = std::make_shared<Globals>(std::make_shared<const Config>());
}

void SettingsFolderTest::TearDown() {
    globals.reset();
    if(savedConfigHome_) {
        platform::setEnvironmentVariable("XDG_CONFIG_HOME", *savedConfigHome_);
    } else {
        platform::unsetEnvironmentVariable("XDG_CONFIG_HOME");
    }
    std::filesystem::remove_all(configHome_);
}

std::filesystem::path SettingsFolderTest::bookmarkFile() const {
    return configHome_ / "Wandelcroft" / "bookmarks";
}

std::string le64(uint64_t value) {
    std::string bytes;
    for(int i = 0; i < 8; ++i) {
        bytes.push_back((char)(value >> (8 * i)));
    }
    return bytes;
}

namespace {

std::string fileString(const std::string& str) {
    // The outer % 8 turns a filling of 8 into 0: length 3 gets 5 bytes, length 8 none.
    return le64(str.size()) + str + std::string((8 - str.size() % 8) % 8, '\0');
}

}

std::string bookmarkFileBytes(const std::map<uint64_t, Bookmark>& bookmarks) {
    std::string bytes = le64(0xBA0F5EAF1CEB00C3ULL) + le64(0);
    for(const auto& [id, bookmark] : bookmarks) {
        bytes += le64(1) + le64(id) + fileString(bookmark.url) + fileString(bookmark.title) + le64(bookmark.time);
    }
    return bytes + le64(0);
}

std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), bytes.size());
    // Closing flushes, so a late write error is seen by the check below.
    out.close();
    ASSERT_TRUE(out) << path;
}

void expectOnlyLogLine(const std::string& captured, const std::string& level, const std::string& message) {
    std::string ending = " -- " + message + "\n";
    EXPECT_TRUE(captured.starts_with(level + " @ ")) << captured;
    EXPECT_TRUE(captured.ends_with(ending)) << captured;
    // The first newline has to be the last character, which rules out a second line.
    EXPECT_EQ(captured.find('\n'), captured.size() - 1) << captured;
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
    rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    savedSoftLimit_ = limit.rlim_cur;
    // The hard limit stays as it is, so the destructor can raise the soft one again.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    // By default SIGXFSZ ends the process; when it is ignored, the oversized write returns an
    // error instead.
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = savedSoftLimit_;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, savedHandler_);
}
