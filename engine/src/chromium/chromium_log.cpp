#include "chromium/chromium_log.hpp"

#include <system_error>

namespace engine {

namespace {

// How long the reader waits for output before it looks whether it is stopped.
constexpr std::chrono::milliseconds StopCheck{100};
// Reads of what is left once stopped, at most (a full pipe takes one or two).
constexpr int ReadsOnceStopped = 16;

}

void ChromiumLog::append(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if(!out_.is_open() || written_ + text.size() > FileLimit) {
        rotate_();
    }
    if(!out_.is_open() || text.size() > FileLimit) {
        return;
    }
    out_.write(text.data(), (std::streamsize)text.size());
    out_.flush();
    written_ += text.size();
}

void ChromiumLog::rotate_() {
    if(out_.is_open()) {
        out_.close();
        std::filesystem::path older = file_;
        older += ".1";
        std::error_code ignored;
        std::filesystem::rename(file_, older, ignored);
    }
    out_.clear();
    out_.open(file_, std::ios::binary | std::ios::trunc);
    written_ = 0;
}

ChromiumLogReader::ChromiumLogReader(std::unique_ptr<platform::PipeEnd> pipe, std::shared_ptr<ChromiumLog> log)
    : pipe_(std::move(pipe)), log_(std::move(log)), thread_([this]() { read_(); }) {}

ChromiumLogReader::~ChromiumLogReader() {
    stop();
}

void ChromiumLogReader::stop() {
    stopping_ = true;
    if(thread_.joinable()) {
        thread_.join();
    }
}

void ChromiumLogReader::read_() {
    std::string buffer(BufferSize, '\0');
    int readsLeftOnceStopped = ReadsOnceStopped;
    while(true) {
        // Once stopped, only what is there already, and not for ever: a
        // process that escaped the child's group may hold the pipe open.
        bool stopping = stopping_;
        if(stopping && readsLeftOnceStopped-- == 0) {
            break;
        }
        if(!pipe_->readable(stopping ? std::chrono::milliseconds(0) : StopCheck)) {
            if(stopping) {
                break;
            }
            continue;
        }
        // No more than fills the buffer with what is pending: a line is ended
        // every BufferSize bytes, wherever the reads fall.
        long count = pipe_->read(buffer.data(), BufferSize - pending_.size());
        if(count <= 0) {
            break;
        }
        pending_.append(buffer.data(), (size_t)count);
        appendLines_(false);
    }
    appendLines_(true);
}

void ChromiumLogReader::appendLines_(bool all) {
    // After the last newline, or nothing when there is none.
    size_t end = pending_.rfind('\n') + 1;
    std::string lines = pending_.substr(0, end);
    pending_.erase(0, end);
    // An unfinished line at the end, or one that has reached the buffer's
    // size, is ended where it stands: the log holds whole lines only.
    if(!pending_.empty() && (all || pending_.size() >= BufferSize)) {
        lines += pending_ + "\n";
        pending_.clear();
    }
    if(!lines.empty()) {
        log_->append(lines);
    }
}

}
