// Chromium's standard error, read from pipes of the test's own standing in
// for Chromium's: kept within the bound, newest last, in whole lines that
// never mix two processes' output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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
    // Ended as a line, so that another process's output begins on a line of its own.
    EXPECT_EQ(kept.str(), output + "\n");
}

// The log's lines, once it holds at least that many bytes (the readers write on threads of their own).
std::vector<std::string> linesOnceWritten(const std::filesystem::path& file, size_t bytes) {
    for(int wait = 0; wait < 3000; ++wait) {
        std::error_code error;
        if(std::filesystem::file_size(file, error) >= bytes && !error) {
            break;
        }
        usleep(10000);
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for(std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// One process leaves a line unfinished at the end of a full buffer of
// output; another's line comes meanwhile, and then the rest of the first.
TEST_F(EngineChromiumLog, LinesOfTwoProcessesNeverMixWhenOneLeavesALineUnfinished) {
    ASSERT_FALSE(folder_.empty());
    int first[2];
    int second[2];
    ASSERT_EQ(pipe(first), 0);
    ASSERT_EQ(pipe(second), 0);
    ASSERT_GE(fcntl(first[1], F_SETPIPE_SZ, (int)(2 * ChromiumLogReader::BufferSize)), (int)ChromiumLogReader::BufferSize);
    const int lineCount = (int)(ChromiumLogReader::BufferSize / 100);
    std::string lines;
    for(int n = 0; n < lineCount; ++n) {
        lines += numberedLine(n);
    }
    // Written before the reader starts, so that its first read is a full buffer.
    const std::string unfinished = numberedLine(lineCount);
    const size_t cut = ChromiumLogReader::BufferSize - lines.size();
    const std::string start = lines + unfinished.substr(0, cut);
    ASSERT_EQ(write(first[1], start.data(), start.size()), (ssize_t)start.size());
    auto log = std::make_shared<ChromiumLog>(folder_ / "chromium.log");
    ChromiumLogReader firstReader(std::make_unique<platform::PipeEnd>(first[0]), log);
    ChromiumLogReader secondReader(std::make_unique<platform::PipeEnd>(second[0]), log);
    linesOnceWritten(folder_ / "chromium.log", lines.size());
    const std::string other = "the second process\n";
    ASSERT_EQ(write(second[1], other.data(), other.size()), (ssize_t)other.size());
    linesOnceWritten(folder_ / "chromium.log", lines.size() + other.size());
    ASSERT_EQ(write(first[1], unfinished.data() + cut, unfinished.size() - cut), (ssize_t)(unfinished.size() - cut));
    close(first[1]);
    close(second[1]);
    firstReader.stop();
    secondReader.stop();

    int next = 0;
    for(const std::string& line : linesOnceWritten(folder_ / "chromium.log", 0)) {
        if(line + "\n" == other) {
            continue;
        }
        ASSERT_EQ(line + "\n", numberedLine(next));
        ++next;
    }
    EXPECT_EQ(next, lineCount + 1);
}

// Written before the reader starts, so that each read takes all it asks
// for, after a short line, so that the long one begins within a read.
TEST_F(EngineChromiumLog, ALineLongerThanTheBufferIsEndedEveryBufferSize) {
    ASSERT_FALSE(folder_.empty());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string longLine(5 * ChromiumLogReader::BufferSize + 123, 'y');
    const std::string output = "short\n" + longLine + "\nafter\n";
    ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, (int)(2 * output.size())), (int)output.size());
    ASSERT_EQ(write(ends[1], output.data(), output.size()), (ssize_t)output.size());
    close(ends[1]);
    auto log = std::make_shared<ChromiumLog>(folder_ / "chromium.log");
    ChromiumLogReader reader(std::make_unique<platform::PipeEnd>(ends[0]), log);
    std::vector<std::string> lines = linesOnceWritten(folder_ / "chromium.log", output.size());
    reader.stop();

    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "short");
    EXPECT_EQ(lines.back(), "after");
    std::string pieces;
    for(size_t index = 1; index + 1 < lines.size(); ++index) {
        EXPECT_LE(lines[index].size(), ChromiumLogReader::BufferSize) << "line " << index;
        pieces += lines[index];
    }
    EXPECT_EQ(pieces, longLine);
}

}
}
