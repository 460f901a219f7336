/*
 * Implements the helpers that drive task queues, the HTTP server, log capture and temporary
 * folders for the tests, along with plain socket clients. QueueFixture runs passes on the calling
 * thread when a test pumps, while ApiThread owns a thread that sleeps until its queue asks for a
 * pass. ServerFixture builds on ApiThread and creates, shuts down and releases its server through
 * api.call, so that these steps run on the API thread.
 */
#include "test_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

namespace ambertallow::test {

LogCapture::LogCapture()
    : lines_(std::make_shared<Lines>())
{
    // The callback holds the shared Lines and not this, so a message logged from another thread
    // while the capture is being destroyed still finds a live mutex and list.
    std::shared_ptr<Lines> lines = lines_;
    setLogCallback([lines](LogLevel, const char*, const char* msg) {
        std::lock_guard<std::mutex> lock(lines->mutex);
        lines->messages.push_back(msg);
    });
}

LogCapture::~LogCapture() {
    // Sets no callback rather than an earlier one, so captures do not nest.
    setLogCallback(nullptr);
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard<std::mutex> lock(lines_->mutex);
    return lines_->messages;
}

bool LogCapture::contains(const std::string& text) const {
    for(const std::string& msg : messages()) {
        if(msg.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

QueueFixture::QueueFixture()
    : owner(std::make_shared<QueueOwner>())
{
    APIThreadScope apiThread;
    queue = std::make_shared<TaskQueue>(owner);
    // The queue is handed its own shared pointer, which exists only once make_shared has returned,
    // so this step cannot be part of the constructor.
    queue->afterConstruct_(queue);
}

QueueFixture::~QueueFixture() {
    finish();
}

void QueueFixture::apiCall(const std::function<void()>& func) {
    // Declared before the queue lock and so destroyed after it: the lock is taken and released
    // while this thread counts as the API thread.
    APIThreadScope apiThread;
    ActiveTaskQueueLock activeLock(queue);
    func();
}

void QueueFixture::pump() {
    apiCall([&]() {
        threadRunningPumpEvents = true;
        queue->runTasks();
        threadRunningPumpEvents = false;
    });
}

bool QueueFixture::pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds gives true without a
    // pass.
    while(!pred()) {
        if(std::chrono::steady_clock::now() > end) {
            return false;
        }
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void QueueFixture::shutdown() {
    // Set first so that a later finish, also the one in the destructor, does not begin a second
    // shutdown.
    shutdownStarted_ = true;
    apiCall([&]() { queue->shutdown(); });
}

void QueueFixture::finish() {
    if(!shutdownStarted_) {
        shutdown();
    }
    // Also used outside tests: a queue that never completes its shutdown ends the program.
    if(!pumpUntil([&]() { return owner->shutdownCompletions > 0; })) {
        std::fprintf(stderr, "the task queue never completed its shutdown\n");
        std::abort();
    }
}

}

namespace ambertallow::test {

void ApiThread::Signal::onTaskQueueNeedsRunTasks() {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex that run_ waits with, so a request made while the thread is busy is
    // kept: the next wait finds pending true and returns at once.
    pending = true;
    cv.notify_one();
}

void ApiThread::Signal::onTaskQueueShutdownComplete() {
    std::lock_guard<std::mutex> lock(mutex);
    shutdownComplete = true;
}

ApiThread::ApiThread()
    : signal_(std::make_shared<Signal>())
{
    std::promise<void> started;
    std::future<void> startedFuture = started.get_future();
    thread_ = std::thread([this, &started]() { run_(started); });
    // Once this returns, queue_ is set, so call and queue may read it from the test's thread
    // without a lock.
    startedFuture.wait();
}

void ApiThread::run_(std::promise<void>& started) {
    {
        APIThreadScope apiThread;
        queue_ = std::make_shared<TaskQueue>(signal_);
        queue_->afterConstruct_(queue_);
    }
    started.set_value();
    while(true) {
        {
            std::unique_lock<std::mutex> lock(signal_->mutex);
            signal_->cv.wait(lock, [&]() { return signal_->pending; });
            // Cleared before the pass, so a request made during the pass sets it again and brings
            // another one; clearing it afterwards would lose that request.
            signal_->pending = false;
        }
        {
            APIThreadScope apiThread;
            ActiveTaskQueueLock activeLock(queue_);
            threadRunningPumpEvents = true;
            queue_->runTasks();
            threadRunningPumpEvents = false;
        }
        std::lock_guard<std::mutex> lock(signal_->mutex);
        if(signal_->shutdownComplete) {
            return;
        }
    }
}

ApiThread::~ApiThread() {
    // Shutdown is posted like other work. run_ goes on making passes until the queue reports
    // completion, and the join waits for that.
    call([&]() { queue_->shutdown(); });
    thread_.join();
}

// Must not be called on the API thread, which would then wait for a pass that only it can run.
// func may use the caller's locals by reference, as the caller stays here until func is done.
void ApiThread::call(const std::function<void()>& func) {
    std::promise<void> done;
    {
        ActiveTaskQueueLock activeLock(queue_);
        postTask([&]() {
            func();
            done.set_value();
        });
    }
    done.get_future().wait();
}

ServerFixture::ServerFixture(
    std::function<void(std::shared_ptr<HTTPRequest>)> onRequest,
    int maxThreads,
    std::optional<std::string> requiredCredentials,
    RequestBodyRule bodyRule
)
    : handler(std::make_shared<RecordingServerHandler>())
{
    // Set before the server exists, because a request may arrive as soon as it listens.
    handler->onRequest = std::move(onRequest);
    api.call([&]() {
        // Port 0 lets the system pick a free port, which is then read back from the server.
        server_ = std::make_shared<HTTPServer>(
            handler, *SocketAddress::parse("127.0.0.1:0"), maxThreads, bodyRule, requiredCredentials
        );
        port_ = server_->port();
    });
}

ServerFixture::~ServerFixture() {
    // shutdownServer resets server_, so a test that has called it does not shut down twice.
    if(server_) {
        shutdownServer();
    }
}

void ServerFixture::shutdownServer() {
    api.call([&]() { server_->shutdown(); });
    // Polled on the test's thread, which leaves the API thread free to run the passes that the
    // shutdown needs.
    while(!handler->shutdownComplete) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    api.call([&]() { server_.reset(); });
}

TempPathScope::TempPathScope() {
    static std::atomic<int> counter{0};
    if(const char* previous = std::getenv("TMPDIR")) {
        previous_ = previous;
    }
    // Built from the TMPDIR still in force, so a nested scope lies inside the outer one's folder.
    // The process id separates programs running side by side, the counter scopes within one.
    path_ = std::filesystem::temp_directory_path() / ("ambertallow-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
    setenv("TMPDIR", path_.c_str(), 1);
}

TempPathScope::~TempPathScope() {
    if(previous_) {
        setenv("TMPDIR", previous_->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(path_);
}

std::vector<std::filesystem::path> TempPathScope::files() const {
    std::vector<std::filesystem::path> ret;
    for(const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
        if(entry.is_regular_file()) {
            ret.push_back(entry.path());
        }
    }
    return ret;
}

std::string rawExchange(uint16_t port, const std::string& request) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.sendBytes(request.data(), (int)request.size());
    std::string response;
    char buf[65536];
    // Reading ends when the server closes, so the request should make it close, as httpGet does
    // with "Connection: close".
    while(true) {
        int n = socket.receiveBytes(buf, sizeof(buf));
        if(n <= 0) {
            break;
        }
        response.append(buf, (size_t)n);
    }
    return response;
}

namespace {

// Whether response holds a whole head and the body its Content-Length announces.
bool isWholeAnswer(const std::string& response) {
    size_t headEnd = response.find("\r\n\r\n");
    size_t lengthPos = response.find("Content-Length: ");
    // A missing header gives npos, the largest value, so lengthPos < headEnd rejects it along with
    // a match in the body. With the head ending at 60 and a length of 5, the answer is whole from
    // 60 + 4 + 5 = 69 bytes; 16 skips "Content-Length: ".
    return headEnd != std::string::npos && lengthPos < headEnd
        && response.size() >= headEnd + 4 + std::stoul(response.substr(lengthPos + 16));
}

}

std::string answerBeforeBody(uint16_t port, const std::string& head, const std::string& bodyStart, std::chrono::seconds limit) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    std::string sent = head + bodyStart;
    try {
        socket.sendBytes(sent.data(), (int)sent.size());
    } catch(const Poco::Exception&) {
        // The server may have answered and closed already.
    }
    // The limit applies to each receive, not to the whole exchange. A timeout comes as a Poco
    // exception, which ends the loop and keeps what has arrived.
    socket.setReceiveTimeout(Poco::Timespan((long)limit.count(), 0));
    std::string response;
    char buf[4096];
    try {
        int n;
        while(!isWholeAnswer(response) && (n = socket.receiveBytes(buf, sizeof(buf))) > 0) {
            response.append(buf, (size_t)n);
        }
    } catch(const Poco::Exception&) {
    }
    return response;
}

std::string httpGet(uint16_t port, const std::string& path, const std::string& extraHeaderLines) {
    return rawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaderLines + "\r\n");
}

std::string responseBody(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

bool allowOpenFiles(uint64_t count) {
    rlimit limit;
    if(getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if(limit.rlim_cur < count) {
        // Only the soft limit changes. With a hard limit of 4096, a count of 10000 gives 4096 and
        // still returns true.
        limit.rlim_cur = std::min<rlim_t>(count, limit.rlim_max);
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    return true;
}

}
