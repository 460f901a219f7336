#include "chromium/devtools_client.hpp"

#include <unistd.h>

#include <cerrno>

#include "cef_task.hpp"
#include "chromium/engine_log.hpp"

namespace engine {

std::shared_ptr<DevToolsClient> DevToolsClient::start(int writeFd, int readFd, EventHandler onEvent, std::function<void()> onEnd) {
    std::shared_ptr<DevToolsClient> client(new DevToolsClient(writeFd, readFd, std::move(onEvent), std::move(onEnd)));
    client->reader_ = std::thread([client = client.get()]() { client->readLoop_(); });
    return client;
}

DevToolsClient::DevToolsClient(int writeFd, int readFd, EventHandler onEvent, std::function<void()> onEnd)
    : writeFd_(writeFd), readFd_(readFd), onEvent_(std::move(onEvent)), onEnd_(std::move(onEnd)) {}

DevToolsClient::~DevToolsClient() {
    stopped_ = true;
    if(reader_.joinable()) {
        reader_.join();
    }
}

void DevToolsClient::stop() {
    stopped_ = true;
    pending_.clear();
    if(reader_.joinable()) {
        reader_.join();
    }
}

void DevToolsClient::send(const std::string& method, Json params, const std::string& sessionId, Reply onReply) {
    if(ended_ || stopped_) {
        fail_(std::move(onReply), "Chromium is not running");
        return;
    }
    int id = nextId_++;
    Json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if(!sessionId.empty()) {
        command["sessionId"] = sessionId;
    }
    std::string frame = command.dump(-1, ' ', false, Json::error_handler_t::replace);
    frame.push_back('\0');
    size_t done = 0;
    while(done < frame.size()) {
        ssize_t n = ::write(writeFd_, frame.data() + done, frame.size() - done);
        if(n < 0 && errno == EINTR) {
            continue;
        }
        if(n <= 0) {
            // Chromium is gone; the reader's end of file fails everything pending.
            fail_(std::move(onReply), "Writing to Chromium failed");
            return;
        }
        done += (size_t)n;
    }
    if(onReply) {
        pending_.emplace(id, std::move(onReply));
    }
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
        ssize_t n = ::read(readFd_, chunk, sizeof(chunk));
        if(n < 0 && errno == EINTR) {
            continue;
        }
        if(n <= 0) {
            break;
        }
        size_t scanFrom = buffer.size();
        buffer.append(chunk, (size_t)n);
        size_t start = 0;
        for(size_t end = buffer.find('\0', scanFrom); end != std::string::npos; end = buffer.find('\0', start)) {
            Json message = Json::parse(buffer.begin() + (ptrdiff_t)start, buffer.begin() + (ptrdiff_t)end, nullptr, false);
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
    }
    CefPostTask(TID_UI, [weak]() {
        if(auto self = weak.lock()) {
            self->end_();
        }
    });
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
