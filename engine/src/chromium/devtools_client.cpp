/*
 * Carries commands to Chromium and brings back replies and events as NUL-terminated JSON frames
 * over two pipes. A command gets a number and joins a queue that a writer thread empties into one
 * pipe; a reader thread cuts the other pipe's bytes into frames, parses them and posts each to the
 * UI thread, where its number finds the waiting reply handler, or its method goes to the event
 * handler. The queue and the table of shortened replies have a mutex each, but the pending replies
 * have none, so commands must be sent on the UI thread too. Once stopped or ended, messages still
 * on their way are dropped.
 */
#include "chromium/devtools_client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// A bare tick count, since the reader thread stores the time while another thread loads it;
// lastHeard() turns it back into a time point.
std::chrono::steady_clock::rep steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Gathers the NUL-terminated frames of the pipe as they are read. Of a reply
// whose long strings are emptied, a string (a key too) is kept only up to six
// times the longest length: a byte of text takes at most six bytes of JSON,
// so a string cut short here is one that the parse empties anyway.
class FrameReader {
public:
    // What a frame is, from its first bytes: the longest string kept
    // (AllStrings for every string), or nothing while they do not tell yet.
    using Kind = std::function<std::optional<size_t>(std::string_view start)>;
    using Frame = std::function<void(const std::string& frame, size_t longestString)>;

    FrameReader(Kind kind, Frame onFrame) : kind_(std::move(kind)), onFrame_(std::move(onFrame)) {}

    // Takes chunks cut anywhere: one may hold several frames or a piece of one. Each helper uses
    // up at least one byte and returns where it stopped, and the way of reading is chosen anew
    // each round, because the end of a frame resets longest_.
    void add(const char* data, size_t size) {
        const char* end = data + size;
        while(data < end) {
            if(!longest_) {
                data = addFirst_(data);
            } else if(*longest_ == DevToolsClient::AllStrings) {
                data = addWhole_(data, end);
            } else {
                data = addShortened_(data, end);
            }
        }
    }

private:
    // One byte, until the frame's first bytes tell what it is.
    const char* addFirst_(const char* data) {
        // A frame that ends before its kind is known is handed on with every string kept.
        if(*data == '\0') {
            end_();
        } else {
            frame_.push_back(*data);
            // Asked again with each byte: a frame that begins {"m is settled at its third byte, a
            // reply with the number 17 only at the byte after the 7.
            longest_ = kind_(frame_);
        }
        return data + 1;
    }

    const char* addWhole_(const char* data, const char* end) {
        const char* nul = static_cast<const char*>(std::memchr(data, '\0', (size_t)(end - data)));
        frame_.append(data, nul != nullptr ? nul : end);
        if(nul == nullptr) {
            return end;
        }
        end_();
        return nul + 1;
    }

    const char* addShortened_(const char* data, const char* end) {
        const size_t keptBytes = 6 * *longest_;
        for(; data < end; ++data) {
            char c = *data;
            if(c == '\0') {
                end_();
                return data + 1;
            }
            // Everything outside strings is kept, so the frame's structure survives. After an
            // opening quote, stringStart_ is the place of the first byte of text.
            if(!inString_) {
                frame_.push_back(c);
                inString_ = c == '"';
                stringStart_ = frame_.size();
                continue;
            }
            // Followed even while text is dropped: without it, an escaped quote would be taken for
            // the end of the string. The flags are members because a chunk may end between a
            // backslash and its character.
            if(escaped_) {
                escaped_ = false;
            } else if(c == '\\') {
                escaped_ = true;
            } else if(c == '"') {
                // The closing quote is kept for a cut string too, which leaves "" and so valid
                // JSON.
                inString_ = false;
                cutting_ = false;
                frame_.push_back(c);
                continue;
            }
            // With a longest string of 2, keptBytes is 12: the 13th byte takes the frame back to
            // the opening quote, and the rest of the text is skipped. So one string never adds
            // more than keptBytes + 1 bytes.
            if(!cutting_) {
                frame_.push_back(c);
                // Emptied by the parse: kept as an empty string.
                cutting_ = frame_.size() - stringStart_ > keptBytes;
                if(cutting_) {
                    frame_.resize(stringStart_);
                }
            }
        }
        return end;
    }

    // The handler gets a reference to the buffer, which is reused: it must take what it needs
    // before it returns.
    void end_() {
        onFrame_(frame_, longest_.value_or(DevToolsClient::AllStrings));
        frame_.clear();
        if(frame_.capacity() > KeptReadBufferBytes) {
            frame_.shrink_to_fit();
        }
        longest_.reset();
        inString_ = false;
        escaped_ = false;
        cutting_ = false;
    }

    const Kind kind_;
    const Frame onFrame_;
    // The frame read so far.
    std::string frame_;
    std::optional<size_t> longest_;
    // In a shortened frame: within a string (whose text begins at
    // stringStart_ in frame_), after its backslash, and dropping its text.
    bool inString_ = false;
    bool escaped_ = false;
    bool cutting_ = false;
    size_t stringStart_ = 0;
};

}

// The threads start only once the shared pointer exists, because readLoop_ needs weak_from_this().
// They hold a plain pointer, so that they do not keep the client alive; the destructor joins both
// before the members go.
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

// Unlike end_(), drops the pending replies without calling them. The reader does not look at
// stopped_: it leaves when a read gives nothing more, so Chromium should have closed its end of
// the pipe before this joins. A second call does nothing more.
void DevToolsClient::stop() {
    stopped_ = true;
    pending_.clear();
    stopWriter_();
    if(reader_.joinable()) {
        reader_.join();
    }
}

// Frames still queued are not sent. The flag is set under the mutex, or the writer could miss the
// wake-up between testing its condition and going to sleep.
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

// What is queued is still written; then the writer closes the pipe. Later commands fail in send().
void DevToolsClient::closeCommands() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        closing_ = true;
    }
    queueChanged_.notify_all();
}

// A failure reaches onReply through a posted task, never from within this call, so callers need
// not expect to be re-entered.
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
    // Invalid UTF-8 is replaced instead of throwing. JSON escapes control characters, so the NUL
    // added next is the only one in the frame.
    std::string frame = command.dump(-1, ' ', false, Json::error_handler_t::replace);
    frame.push_back('\0');
    if(longestString != AllStrings) {
        // Known before the reply can come.
        std::lock_guard<std::mutex> lock(shortRepliesMutex_);
        shortReplies_[id] = longestString;
    }
    if(!enqueue_(method, std::move(frame))) {
        // Warns once for each run of dropped input; the next input command that finds room ends
        // the run.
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
    // Early enough although the command is already queued: its reply is dispatched by a later task
    // on this same thread. A command without a handler is not recorded, and its answer is ignored.
    if(onReply) {
        pending_.emplace(id, Pending{std::move(onReply), {method, std::chrono::steady_clock::now()}, sessionId});
    }
}

// The handlers are let go without being called; an answer that still comes finds no entry and is
// dropped.
void DevToolsClient::forget(const std::string& sessionId, const std::string& method) {
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.sessionId == sessionId && entry.second.command.method == method; });
}

// An empty id means commands to the browser itself, which outlive any page. The failures are
// posted, so no handler can change pending_ during the loop.
void DevToolsClient::sessionGone(const std::string& sessionId) {
    if(sessionId.empty()) {
        return;
    }
    for(auto entry = pending_.begin(); entry != pending_.end();) {
        if(entry->second.sessionId == sessionId) {
            fail_(std::move(entry->second.reply), entry->second.command.method + ": the page has gone");
            entry = pending_.erase(entry);
        } else {
            ++entry;
        }
    }
}

// Refuses input only, and tests the limit before adding: other commands always get in, and the
// queue may pass the limit.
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
            // Reached empty only when closing: the queue is written out first, then the pipe is
            // closed.
            if(queue_.empty()) {
                commands_.reset();
                return;
            }
            // The emptied entry stays at the front, and its bytes stay counted, until the write is
            // over, so that silence() still sees a command that Chromium does not read.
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

// The pipe may take a part of the frame, or nothing within the wait; both go on from done after
// another look at writerStops_. Only a negative result is a failure.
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

std::optional<DevToolsClient::OwedCommand> DevToolsClient::oldestOwed() const {
    // Ids grow: the first is the oldest.
    if(pending_.empty()) {
        return std::nullopt;
    }
    return pending_.begin()->second.command;
}

std::chrono::steady_clock::time_point DevToolsClient::lastHeard() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastHeard_.load()));
}

// Does nothing while no answer is owed; silence() then starts the count itself.
void DevToolsClient::restartSilence() {
    if(owingSince_) {
        owingSince_ = std::chrono::steady_clock::now();
    }
}

// Counts from the later of the last byte heard and the first call that saw something owed, so it
// must be called regularly. If the last byte came at 0 s and a command is first seen owed at 50 s,
// the result at 53 s is 3 s, not 53. Unwritten bytes count as owed even when no reply is awaited.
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
    auto silent = now - std::max(lastHeard(), *owingSince_);
    // A command may rightly take long, so its missing answer alone tells little; any answer to
    // this simple question ends the silence. asked_ keeps it to one question at a time.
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

// Parsing happens here to keep large messages from holding up the UI thread. The posted tasks hold
// weak pointers, as they may run after the client has gone.
void DevToolsClient::readLoop_() {
    std::weak_ptr<DevToolsClient> weak = weak_from_this();
    FrameReader frames([this](std::string_view start) { return longestStringOf_(start); },
                       [weak](const std::string& frame, size_t longestString) {
        Json message = parse_(frame.data(), frame.data() + frame.size(), longestString);
        if(message.is_discarded() || !message.is_object()) {
            ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Dropping a malformed message from Chromium");
            return;
        }
        CefPostTask(TID_UI, [weak, message = std::move(message)]() {
            if(auto self = weak.lock()) {
                self->dispatch_(message);
            }
        });
    });
    char chunk[1 << 16];
    while(true) {
        long n = replies_->read(chunk, sizeof(chunk));
        if(n <= 0) {
            break;
        }
        // Any bytes count as a sign of life, even a part of a large frame.
        lastHeard_ = steadyNow();
        frames.add(chunk, (size_t)n);
    }
    // Posted after every message read, so replies that came before the pipe closed are delivered
    // before end_() fails the rest.
    CefPostTask(TID_UI, [weak]() {
        if(auto self = weak.lock()) {
            self->end_();
        }
    });
}

// With {"id":12 the number may still go on, so nothing is told; with {"id":12, it is 12. The entry
// is erased when found, since each frame is asked about only until it gets an answer.
std::optional<size_t> DevToolsClient::longestStringOf_(std::string_view start) {
    constexpr std::string_view prefix = "{\"id\":";
    size_t compared = std::min(start.size(), prefix.size());
    if(start.substr(0, compared) != prefix.substr(0, compared)) {
        return AllStrings;
    }
    size_t digitsEnd = start.find_first_not_of("0123456789", prefix.size());
    if(start.size() <= prefix.size() || digitsEnd == std::string_view::npos) {
        return std::nullopt;
    }
    int id = 0;
    std::from_chars(start.data() + prefix.size(), start.data() + digitsEnd, id);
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
        // Measures the decoded text in bytes. Returning true keeps the element, so an emptied
        // string still stands in its place; keys are another event and are left alone.
        if(event == Json::parse_event_t::value && parsed.is_string() && parsed.get_ref<const std::string&>().size() > longestString) {
            parsed = std::string();
        }
        return true;
    }, false);
}

// The catch also covers handlers that read a field of an unexpected type: one odd message is lost,
// not the connection.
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
        // Taken out before the call, because the handler may send or forget commands and so change
        // pending_.
        Reply reply = std::move(entry->second.reply);
        pending_.erase(entry);
        auto error = message.find("error");
        if(error != message.end()) {
            // Handlers tell failure from success by the error text, which is empty on success.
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
    // Moved aside because a handler may call send(), which now fails at once as ended_ is set.
    // Every entry has a handler, as send() records no others, and onEnd_ runs only after all of
    // them.
    std::map<int, Pending> pending = std::move(pending_);
    pending_.clear();
    for(auto& [id, owed] : pending) {
        owed.reply(Json::object(), "Chromium is gone");
    }
    if(onEnd_) {
        onEnd_();
    }
}

}
