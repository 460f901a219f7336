#pragma once

// The DevTools protocol over Chromium's pipe: one JSON message per
// NUL-terminated frame. A reader thread parses the messages and posts them to
// the UI thread; the UI thread sends commands and gets their replies as
// callbacks. Commands wait in a queue that a writer thread writes as the pipe
// takes them, so a Chromium that stops reading never holds up the UI thread.
// A failed command answers with an error text, never throws; when Chromium
// goes away every pending command fails and onEnd runs once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform.hpp"

namespace engine {

using Json = nlohmann::json;

class DevToolsClient : public std::enable_shared_from_this<DevToolsClient> {
public:
    // result, and an error text that is empty on success.
    using Reply = std::function<void(const Json& result, const std::string& error)>;
    using EventHandler = std::function<void(const std::string& method, const Json& params, const std::string& sessionId)>;

    // What may wait for a Chromium that does not read before its input
    // (Input.* commands) is dropped: a Chromium that runs reads at once, and
    // this is more than a thousand mouse moves.
    static constexpr size_t MaxQueuedBytes = 256 << 10;

    // A reply read whole.
    static constexpr size_t AllStrings = std::numeric_limits<size_t>::max();

    // Starts reading from replies and writing to commands.
    static std::shared_ptr<DevToolsClient> start(std::unique_ptr<platform::PipeEnd> commands, std::unique_ptr<platform::PipeEnd> replies,
                                                 EventHandler onEvent, std::function<void()> onEnd);

    ~DevToolsClient();

    // UI thread. Queues a command (to a page session when sessionId is not
    // empty); the reply reaches onReply on the UI thread, with every string
    // longer than longestString emptied as it is read.
    void send(const std::string& method, Json params = Json::object(), const std::string& sessionId = "", Reply onReply = nullptr,
              size_t longestString = AllStrings);

    // UI thread. The commands of the method sent so far to the session will
    // never be answered (their renderer has gone): they are owed no more, and
    // their replies never run.
    void forget(const std::string& sessionId, const std::string& method);

    // UI thread. The session has gone (its target closed, or it was
    // detached): Chromium never answers its commands, which fail.
    void sessionGone(const std::string& sessionId);

    // UI thread. The commands sent so far are still written, then the pipe
    // is closed (Chromium ends when it reads its end); nothing more is sent.
    void closeCommands();

    // UI thread. No more events or replies are delivered; waits for the
    // reader, which ends when Chromium closes its end of the pipe.
    void stop();

    bool ended() const { return ended_; }

    // UI thread. How long Chromium has owed an answer, or had commands
    // waiting to be written, without a message from it; zero when it owes
    // nothing. Once it is silent for a second, a small command asks it for
    // one, so a Chromium that only works on a long command still answers.
    // Counted from the first call that found it owing (the engine looks every second).
    std::chrono::steady_clock::duration silence();
    // UI thread. The silence is counted afresh from now (once it has been acted on).
    void restartSilence();

    // A command that Chromium owes an answer.
    struct OwedCommand {
        std::string method;
        std::chrono::steady_clock::time_point sent;
    };
    // UI thread. The command owed an answer the longest; none when none is owed.
    std::optional<OwedCommand> oldestOwed() const;
    // When anything last came from Chromium (its start, before).
    std::chrono::steady_clock::time_point lastHeard() const;

private:
    DevToolsClient(std::unique_ptr<platform::PipeEnd> commands, std::unique_ptr<platform::PipeEnd> replies, EventHandler onEvent,
                   std::function<void()> onEnd);

    void readLoop_();
    void writeLoop_();
    // Writes one frame; false when the pipe has failed or the writer stops.
    bool writeFrame_(const std::string& frame);
    // Queues a frame unless it is input beyond the bound; false when dropped.
    bool enqueue_(const std::string& method, std::string frame);
    // The longest string kept of a message, from its frame's first bytes
    // (nothing while they do not tell yet), and its parse; a reply's id comes
    // first, as Chromium writes it.
    std::optional<size_t> longestStringOf_(std::string_view start);
    static Json parse_(const char* begin, const char* end, size_t longestString);
    void dispatch_(const Json& message);
    void deliver_(const Json& message);
    void end_();
    void fail_(Reply reply, const std::string& error);
    void stopWriter_();

    std::unique_ptr<platform::PipeEnd> commands_;
    std::unique_ptr<platform::PipeEnd> replies_;
    EventHandler onEvent_;
    std::function<void()> onEnd_;
    std::thread reader_;
    std::thread writer_;
    int nextId_ = 1;
    struct Pending {
        Reply reply;
        OwedCommand command;
        std::string sessionId;
    };
    std::map<int, Pending> pending_;
    bool ended_ = false;
    bool stopped_ = false;
    bool closing_ = false;
    bool droppingInput_ = false;
    bool asked_ = false;
    std::optional<std::chrono::steady_clock::time_point> owingSince_;

    // Shared with the writer.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::string> queue_;
    size_t queuedBytes_ = 0;
    bool writerStops_ = false;
    std::atomic<bool> writeFailed_{false};

    // The replies read without their long strings, by command id.
    std::mutex shortRepliesMutex_;
    std::map<int, size_t> shortReplies_;

    // When the reader last got anything from Chromium.
    std::atomic<std::chrono::steady_clock::rep> lastHeard_;
};

}
