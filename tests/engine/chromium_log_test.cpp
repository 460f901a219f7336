// Chromium's standard error, read from a pipe of the test's own standing in
// for Chromium's: kept within the bound, newest last, in whole lines.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chromium/chromium_log.hpp"

namespace enginetest {
namespace {

using engine::ChromiumLog;
using engine::ChromiumLogReader;

std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for(std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Line number n, 100 bytes with its newline.
std::string numberedLine(int n) {
    std::string line = "line " + std::to_string(n) + " ";
    line.resize(99, 'x');
    return line + "\n";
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
    std::string output;
    for(int n = 0; n < lineCount; ++n) {
        output += numberedLine(n);
    }
    for(size_t written = 0; written < output.size();) {
        ssize_t n = write(ends[1], output.data() + written, std::min<size_t>(output.size() - written, 7777));
        ASSERT_GT(n, 0);
        written += (size_t)n;
    }
    close(ends[1]);
    reader.stop();

    std::filesystem::path newest = folder_ / "chromium.log";
    std::filesystem::path older = folder_ / "chromium.log.1";
    EXPECT_LE(std::filesystem::file_size(newest), ChromiumLog::FileLimit);
    EXPECT_LE(std::filesystem::file_size(older), ChromiumLog::FileLimit);
    std::vector<std::string> lines = linesOf(older);
    std::vector<std::string> newestLines = linesOf(newest);
    lines.insert(lines.end(), newestLines.begin(), newestLines.end());
    ASSERT_FALSE(lines.empty());
    // Both files together: whole lines, one after the other, up to the last one written.
    int first = lineCount - (int)lines.size();
    EXPECT_GT(first, 0);
    for(size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i] + "\n", numberedLine(first + (int)i)) << "line " << i << " of what is kept";
    }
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
