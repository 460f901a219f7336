#pragma once

// The DevTools protocol over Chromium's pipe: one JSON message per
// NUL-terminated frame. A reader thread parses the messages and posts them to
// the UI thread; the UI thread sends commands and gets their replies as
// callbacks. A failed command answers with an error text, never throws; when
// Chromium goes away every pending command fails and onEnd runs once.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace engine {

using Json = nlohmann::json;

class DevToolsClient : public std::enable_shared_from_this<DevToolsClient> {
public:
    // result, and an error text that is empty on success.
    using Reply = std::function<void(const Json& result, const std::string& error)>;
    using EventHandler = std::function<void(const std::string& method, const Json& params, const std::string& sessionId)>;

    // Starts reading from readFd; writes go to writeFd. Neither is closed here.
    static std::shared_ptr<DevToolsClient> start(int writeFd, int readFd, EventHandler onEvent, std::function<void()> onEnd);

    ~DevToolsClient();

    // UI thread. Sends a command (to a page session when sessionId is not
    // empty); the reply reaches onReply on the UI thread.
    void send(const std::string& method, Json params = Json::object(), const std::string& sessionId = "", Reply onReply = nullptr);

    // UI thread. No more events or replies are delivered; waits for the
    // reader, which ends when Chromium closes its end of the pipe.
    void stop();

    bool ended() const { return ended_; }

private:
    DevToolsClient(int writeFd, int readFd, EventHandler onEvent, std::function<void()> onEnd);

    void readLoop_();
    void dispatch_(const Json& message);
    void deliver_(const Json& message);
    void end_();
    void fail_(Reply reply, const std::string& error);

    int writeFd_;
    int readFd_;
    EventHandler onEvent_;
    std::function<void()> onEnd_;
    std::thread reader_;
    int nextId_ = 1;
    std::map<int, Reply> pending_;
    bool ended_ = false;
    bool stopped_ = false;
};

}
