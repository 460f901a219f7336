#include "chromium/devtools_client.hpp"

#include <cstdlib>
#include <cstring>

#include "cef_task.hpp"
#include "chromium/engine_log.hpp"

namespace engine {

namespace {

// How long the writer waits for room in the pipe before it looks whether it should stop.
constexpr std::chrono::milliseconds WriteWait{100};
// How long Chromium may be silent while it owes an answer before it is asked for one.
constexpr std::chrono::seconds AskAfter{1};
// The reader keeps room for messages up to this size (a large frame); room
// grown for a larger one (what a web page made Chromium send) is given back.
constexpr size_t KeptReadBufferBytes = 32 << 20;

std::chrono::steady_clock::rep steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

}

std::shared_ptr<DevToolsClient> DevToolsClient::start(std::unique_ptr<platform::PipeEnd> commands, std::unique_ptr<platform::PipeEnd> replies,
                                                      EventHandler onEvent, std::function<void()> onEnd) {
    std::shared_ptr<DevToolsClient> client(new DevToolsClient(std::move(commands), std::move(replies), std::move(onEvent), std::move(onEnd)));
    client->reader_ = std::thread([client = client.get()]() { client->readLoop_(); });
    client->writer_ = std::thread([client = client.get()]() { client->writeLoop_(); });
    return client;
}

DevToolsClient::DevToolsClient(std::unique_ptr<platform::PipeEnd> commands, std::unique_ptr<platform::PipeEnd> replies, EventHandler onEvent,
                               std::function<void()> onEnd)
    : commands_(std::move(commands)), replies_(std::move(replies)), onEvent_(std::move(onEvent)), onEnd_(std::move(onEnd)),
      lastHeard_(steadyNow()) {}

DevToolsClient::~DevToolsClient() {
    stopped_ = true;
    stopWriter_();
    if(reader_.joinable()) {
        reader_.join();
    }
}

void DevToolsClient::stop() {
    stopped_ = true;
    pending_.clear();
    stopWriter_();
    if(reader_.joinable()) {
        reader_.join();
    }
}

void DevToolsClient::stopWriter_() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        writerStops_ = true;
    }
    queueChanged_.notify_all();
    if(writer_.joinable()) {
        writer_.join();
    }
}

void DevToolsClient::closeCommands() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        closing_ = true;
    }
    queueChanged_.notify_all();
}

void DevToolsClient::send(const std::string& method, Json params, const std::string& sessionId, Reply onReply, size_t longestString) {
    if(ended_ || stopped_ || closing_) {
        fail_(std::move(onReply), "Chromium is not running");
        return;
    }
    if(writeFailed_) {
        // Chromium is gone; the reader's end of file fails everything pending.
        fail_(std::move(onReply), "Writing to Chromium failed");
        return;
    }
    int id = nextId_++;
    Json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if(!sessionId.empty()) {
        command["sessionId"] = sessionId;
    }
    std::string frame = command.dump(-1, ' ', false, Json::error_handler_t::replace);
    frame.push_back('\0');
    if(longestString != AllStrings) {
        // Known before the reply can come.
        std::lock_guard<std::mutex> lock(shortRepliesMutex_);
        shortReplies_[id] = longestString;
    }
    if(!enqueue_(method, std::move(frame))) {
        if(!droppingInput_) {
            ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Chromium has not read " << MaxQueuedBytes / 1024
                                                                       << " KiB of commands; dropping the input to its windows");
        }
        droppingInput_ = true;
        fail_(std::move(onReply), "Chromium does not read its commands");
        return;
    }
    if(method.starts_with("Input.")) {
        droppingInput_ = false;
    }
    if(onReply) {
        pending_.emplace(id, std::move(onReply));
    }
}

bool DevToolsClient::enqueue_(const std::string& method, std::string frame) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if(queuedBytes_ >= MaxQueuedBytes && method.starts_with("Input.")) {
            return false;
        }
        queuedBytes_ += frame.size();
        queue_.push_back(std::move(frame));
    }
    queueChanged_.notify_all();
    return true;
}

void DevToolsClient::writeLoop_() {
    while(true) {
        std::string frame;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueChanged_.wait(lock, [this]() { return writerStops_ || closing_ || !queue_.empty(); });
            if(writerStops_) {
                return;
            }
            if(queue_.empty()) {
                commands_.reset();
                return;
            }
            frame = std::move(queue_.front());
        }
        bool written = writeFrame_(frame);
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            queue_.pop_front();
            queuedBytes_ -= frame.size();
        }
        if(!written) {
            return;
        }
    }
}

bool DevToolsClient::writeFrame_(const std::string& frame) {
    size_t done = 0;
    while(done < frame.size()) {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if(writerStops_) {
                return false;
            }
        }
        long n = commands_->write(frame.data() + done, frame.size() - done, WriteWait);
        if(n < 0) {
            writeFailed_ = true;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

bool DevToolsClient::unresponsive(std::chrono::steady_clock::duration limit) {
    if(silence() < limit) {
        return false;
    }
    owingSince_ = std::chrono::steady_clock::now();
    return true;
}

std::chrono::steady_clock::duration DevToolsClient::silence() {
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queued = queuedBytes_;
    }
    if(ended_ || stopped_ || (pending_.empty() && queued == 0)) {
        owingSince_.reset();
        return {};
    }
    auto now = std::chrono::steady_clock::now();
    if(!owingSince_) {
        owingSince_ = now;
    }
    auto heard = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastHeard_.load()));
    auto silent = now - std::max(heard, *owingSince_);
    if(silent >= AskAfter && !asked_) {
        asked_ = true;
        std::weak_ptr<DevToolsClient> weak = weak_from_this();
        send("Browser.getVersion", Json::object(), "", [weak](const Json&, const std::string&) {
            if(std::shared_ptr<DevToolsClient> self = weak.lock()) {
                self->asked_ = false;
            }
        });
    }
    return silent;
}

void DevToolsClient::fail_(Reply reply, const std::string& error) {
    if(reply) {
        CefPostTask(TID_UI, [reply = std::move(reply), error]() { reply(Json::object(), error); });
    }
}

void DevToolsClient::readLoop_() {
    std::weak_ptr<DevToolsClient> weak = weak_from_this();
    std::string buffer;
    char chunk[1 << 16];
    while(true) {
        long n = replies_->read(chunk, sizeof(chunk));
        if(n <= 0) {
            break;
        }
        lastHeard_ = steadyNow();
        size_t scanFrom = buffer.size();
        buffer.append(chunk, (size_t)n);
        size_t start = 0;
        for(size_t end = buffer.find('\0', scanFrom); end != std::string::npos; end = buffer.find('\0', start)) {
            const char* frame = buffer.data() + start;
            Json message = parse_(frame, buffer.data() + end, longestStringOf_(frame));
            start = end + 1;
            if(message.is_discarded() || !message.is_object()) {
                ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Dropping a malformed message from Chromium");
                continue;
            }
            CefPostTask(TID_UI, [weak, message = std::move(message)]() {
                if(auto self = weak.lock()) {
                    self->dispatch_(message);
                }
            });
        }
        buffer.erase(0, start);
        if(start > 0 && buffer.capacity() > KeptReadBufferBytes) {
            buffer.shrink_to_fit();
        }
    }
    CefPostTask(TID_UI, [weak]() {
        if(auto self = weak.lock()) {
            self->end_();
        }
    });
}

size_t DevToolsClient::longestStringOf_(const char* frame) {
    const char prefix[] = "{\"id\":";
    if(std::strncmp(frame, prefix, sizeof(prefix) - 1) != 0) {
        return AllStrings;
    }
    int id = std::atoi(frame + sizeof(prefix) - 1);
    std::lock_guard<std::mutex> lock(shortRepliesMutex_);
    auto entry = shortReplies_.find(id);
    if(entry == shortReplies_.end()) {
        return AllStrings;
    }
    size_t longest = entry->second;
    shortReplies_.erase(entry);
    return longest;
}

Json DevToolsClient::parse_(const char* begin, const char* end, size_t longestString) {
    if(longestString == AllStrings) {
        return Json::parse(begin, end, nullptr, false);
    }
    // Each long string is let go as soon as it is read.
    return Json::parse(begin, end, [longestString](int, Json::parse_event_t event, Json& parsed) {
        if(event == Json::parse_event_t::value && parsed.is_string() && parsed.get_ref<const std::string&>().size() > longestString) {
            parsed = std::string();
        }
        return true;
    }, false);
}

void DevToolsClient::dispatch_(const Json& message) {
    if(stopped_ || ended_) {
        return;
    }
    try {
        deliver_(message);
    } catch(const Json::exception& e) {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Dropping an unexpected message from Chromium: " << e.what());
    }
}

void DevToolsClient::deliver_(const Json& message) {
    auto id = message.find("id");
    if(id != message.end()) {
        auto entry = id->is_number_integer() ? pending_.find(id->get<int>()) : pending_.end();
        if(entry == pending_.end()) {
            return;
        }
        Reply reply = std::move(entry->second);
        pending_.erase(entry);
        auto error = message.find("error");
        if(error != message.end()) {
            reply(Json::object(), error->value("message", std::string("error")));
        } else {
            reply(message.value("result", Json::object()), "");
        }
        return;
    }
    std::string method = message.value("method", "");
    if(!method.empty() && onEvent_) {
        onEvent_(method, message.value("params", Json::object()), message.value("sessionId", ""));
    }
}

void DevToolsClient::end_() {
    if(stopped_ || ended_) {
        return;
    }
    ended_ = true;
    std::map<int, Reply> pending = std::move(pending_);
    pending_.clear();
    for(auto& [id, reply] : pending) {
        reply(Json::object(), "Chromium is gone");
    }
    if(onEnd_) {
        onEnd_();
    }
}

}
