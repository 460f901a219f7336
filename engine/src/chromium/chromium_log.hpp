#pragma once

// Chromium's standard error, of every Chromium process of the engine, kept on
// disk within a bound whatever Chromium prints: the newest output in the log
// file, and the output before it in the file of the same name with ".1"
// appended; when the log file would pass its limit, it becomes that older
// file (replacing the one before) and a new log file starts. So both
// together hold at most twice the limit, and always the newest output (what
// a crash prints). Each process's output is read from a pipe on a thread of
// its own and added in whole lines, so that the processes' lines do not mix:
// a line is ended where it stands once it reaches the reader's buffer size
// (the rest goes on as a line of its own, ended likewise), and so is an
// unfinished last line.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform.hpp"

namespace engine {

class ChromiumLog {
public:
    // Bytes that one of the two files holds at most.
    static constexpr size_t FileLimit = 4u << 20;

    explicit ChromiumLog(std::filesystem::path file) : file_(std::move(file)) {}

    ChromiumLog(const ChromiumLog&) = delete;
    ChromiumLog& operator=(const ChromiumLog&) = delete;

    // Any thread. Adds the text, of at most FileLimit bytes, in one piece;
    // dropped when the file cannot be written.
    void append(const std::string& text);

private:
    // Moves the full log file to the older one and starts a new one.
    void rotate_();

    const std::filesystem::path file_;
    std::mutex mutex_;
    std::ofstream out_;
    size_t written_ = 0;
};

// Reads one child's standard error into the log, on a thread of its own,
// until the child and every process that shares the pipe have closed it, or
// until it is stopped and the pipe has nothing more to give.
class ChromiumLogReader {
public:
    // Bytes read at once, and the longest line that is kept whole.
    static constexpr size_t BufferSize = 64u << 10;

    ChromiumLogReader(std::unique_ptr<platform::PipeEnd> pipe, std::shared_ptr<ChromiumLog> log);
    // Stops (see stop()).
    ~ChromiumLogReader();

    ChromiumLogReader(const ChromiumLogReader&) = delete;
    ChromiumLogReader& operator=(const ChromiumLogReader&) = delete;

    // Reads what the pipe still holds, adds it to the log, and ends the thread.
    // Call once the child has ended.
    void stop();

private:
    void read_();
    // Adds the complete lines of what has been read, and all of it when all
    // is true.
    void appendLines_(bool all);

    const std::unique_ptr<platform::PipeEnd> pipe_;
    const std::shared_ptr<ChromiumLog> log_;
    std::string pending_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}
