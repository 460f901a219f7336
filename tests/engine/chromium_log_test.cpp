// Chromium's standard error, read from a pipe of the test's own standing in
// for Chromium's: kept within the bound, newest last, in whole lines.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "chromium/chromium_log.hpp"

namespace enginetest {
namespace {

using engine::ChromiumLog;
using engine::ChromiumLogReader;

// Line number n, 100 bytes with its newline.
std::string numberedLine(int n) {
    std::string line = "line " + std::to_string(n) + " ";
    line.resize(99, 'x');
    return line + "\n";
}

// Checks that the file holds whole numbered lines, each the one after the
// last (next, -1 before the first line seen): where the next file goes on.
void expectConsecutiveLines(const std::filesystem::path& file, int& next) {
    std::ifstream in(file, std::ios::binary);
    for(std::string line; std::getline(in, line);) {
        int number = std::atoi(line.c_str() + 5);
        if(next < 0) {
            next = number;
        }
        ASSERT_EQ(line + "\n", numberedLine(next)) << "in " << file;
        ++next;
    }
}

class EngineChromiumLog : public testing::Test {
protected:
    EngineChromiumLog() {
        std::string pattern = (std::filesystem::temp_directory_path() / "engine-chromium-log-XXXXXX").string();
        if(mkdtemp(pattern.data()) != nullptr) {
            folder_ = pattern;
        }
    }
    ~EngineChromiumLog() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
};

TEST_F(EngineChromiumLog, KeepsTheNewestOutputInTwoFilesOfAtMostTheLimitInWholeLines) {
    ASSERT_FALSE(folder_.empty());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    auto log = std::make_shared<ChromiumLog>(folder_ / "chromium.log");
    ChromiumLogReader reader(std::make_unique<platform::PipeEnd>(ends[0]), log);
    // Three times what both files hold, written in pieces that cut lines.
    const int lineCount = (int)(6 * ChromiumLog::FileLimit / 100);
    std::string unwritten;
    for(int n = 0; n < lineCount || !unwritten.empty();) {
        for(; n < lineCount && unwritten.size() < 7777; ++n) {
            unwritten += numberedLine(n);
        }
        size_t piece = std::min<size_t>(unwritten.size(), 7777);
        ASSERT_EQ(write(ends[1], unwritten.data(), piece), (ssize_t)piece);
        unwritten.erase(0, piece);
    }
    close(ends[1]);
    reader.stop();

    std::filesystem::path newest = folder_ / "chromium.log";
    std::filesystem::path older = folder_ / "chromium.log.1";
    EXPECT_LE(std::filesystem::file_size(newest), ChromiumLog::FileLimit);
    EXPECT_LE(std::filesystem::file_size(older), ChromiumLog::FileLimit);
    // Both files together: whole lines, one after the other, up to the last one written.
    int next = -1;
    ASSERT_NO_FATAL_FAILURE(expectConsecutiveLines(older, next));
    ASSERT_NO_FATAL_FAILURE(expectConsecutiveLines(newest, next));
    EXPECT_EQ(next, lineCount);
}

TEST_F(EngineChromiumLog, KeepsOutputThatEndsWithoutANewline) {
    ASSERT_FALSE(folder_.empty());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    auto log = std::make_shared<ChromiumLog>(folder_ / "chromium.log");
    ChromiumLogReader reader(std::make_unique<platform::PipeEnd>(ends[0]), log);
    const std::string output = "Received signal 11 SEGV_MAPERR\nlast words";
    ASSERT_EQ(write(ends[1], output.data(), output.size()), (ssize_t)output.size());
    close(ends[1]);
    reader.stop();
    std::ifstream in(folder_ / "chromium.log", std::ios::binary);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), output);
}

}
}
