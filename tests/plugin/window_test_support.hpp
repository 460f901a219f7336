#pragma once

// A fake host behind the window manager and the real HTTP server in front of
// it, with a client that speaks the client page's protocol.

#include "test_support.hpp"
#include "window_manager.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ambertallow::test {

extern const std::string TestProgramName;

// Plays the host: hands out window handles, serves a test image and records
// every event as one line of text, such as "down 1 10 20 0".
class FakeHost : public WindowManagerEventHandler {
public:
    // Answers to the next window requests; when none is queued, the next
    // handle counting from 1.
    void queueCreateAnswer(WindowCreationResult answer);

    // The size of the image served from now on. Its grey level changes with
    // every fetch when animate is set.
    void setImage(size_t width, size_t height, bool animate = false);

    // Called with the window handle after every image fetch (on the API thread).
    std::function<void(uint64_t)> afterFetch;
    // Called with the window handle on every mouse down (on the API thread).
    std::function<void(uint64_t)> onMouseDown;

    // The recorded lines, and the same with the record emptied.
    std::vector<std::string> events() const;
    std::vector<std::string> takeEvents();
    bool hasEvent(const std::string& line) const;

    // Uploads handed over, in order.
    std::vector<std::shared_ptr<FileUpload>> uploads() const;

    int fetches() const;

    WindowCreationResult onWindowManagerCreateWindowRequest() override;
    WindowCreationResult onWindowManagerCreateWindowWithURIRequest(std::string uri) override;
    void onWindowManagerCloseWindow(uint64_t window) override;
    void onWindowManagerFetchImage(uint64_t window, const PutImageFunc& putImage) override;
    void onWindowManagerResizeWindow(uint64_t window, size_t width, size_t height) override;
    void onWindowManagerMouseDown(uint64_t window, int x, int y, int button) override;
    void onWindowManagerMouseUp(uint64_t window, int x, int y, int button) override;
    void onWindowManagerMouseMove(uint64_t window, int x, int y) override;
    void onWindowManagerMouseDoubleClick(uint64_t window, int x, int y, int button) override;
    void onWindowManagerMouseWheel(uint64_t window, int x, int y, int delta) override;
    void onWindowManagerMouseLeave(uint64_t window, int x, int y) override;
    void onWindowManagerKeyDown(uint64_t window, int key) override;
    void onWindowManagerKeyUp(uint64_t window, int key) override;
    void onWindowManagerLoseFocus(uint64_t window) override;
    void onWindowManagerNavigate(uint64_t window, int direction) override;
    void onWindowManagerNavigateToURI(uint64_t window, std::string uri) override;
    void onWindowManagerUploadFile(uint64_t window, std::string name, std::shared_ptr<FileUpload> file) override;
    void onWindowManagerCancelFileUpload(uint64_t window) override;

private:
    template <typename... T>
    void record(const T&... parts);
    WindowCreationResult nextCreateAnswer();

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::deque<WindowCreationResult> createAnswers_;
    uint64_t nextHandle_ = 1;
    std::vector<std::shared_ptr<FileUpload>> uploads_;
    size_t imageWidth_ = 64;
    size_t imageHeight_ = 48;
    bool animate_ = false;
    int fetches_ = 0;
    std::vector<uint8_t> image_;
};

// One HTTP answer, split up.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;

    std::string header(const std::string& name) const;
};

Answer parseAnswer(const std::string& response);

Answer httpSend(uint16_t port, const std::string& method, const std::string& path);

// Announces a 100 MB upload to path and sends its first 64 KiB: the answer
// that comes without the rest (none after 10 s).
Answer answerToLargeUpload(uint16_t port, const std::string& path);

// The page that writer makes of args, as the window should send it.
template <typename Args>
std::string renderPage(void (*writer)(std::ostream&, const Args&), const Args& args) {
    std::stringstream out;
    writer(out, args);
    return out.str();
}

// Long timeouts, and no rate limit on history navigation.
WindowTimings testWindowTimings();

struct WindowFixtureOptions {
    int defaultQuality = 80;
    bool navigationForwarding = false;
    WindowTimings timings = testWindowTimings();
};

// The client side of one window: its path prefix and the page's counters.
class TestClient {
public:
    TestClient(uint16_t port, uint64_t handle, std::string pathPrefix);

    // GET of path (such as "/") and the window that its page leads to.
    static TestClient open(uint16_t port, const std::string& path = "/", const std::string& extraHeaderLines = "");

    uint64_t handle() const { return handle_; }
    const std::string& prefix() const { return prefix_; }
    std::string secret() const;
    uint64_t mainIdx() const { return mainIdx_; }

    // GET of prefix + rest.
    Answer get(const std::string& rest);

    // Loads the client page; when it is the page itself (not the
    // forward-to-next page), takes its page-load index and key mask from it.
    Answer loadPage();

    // An image request carrying events, numbered from the client's event
    // index unless startEventIdx is given. "{k}" in the events stands for
    // the key k encoded with the mask entry of its event's index.
    Answer image(
        const std::string& events = "",
        int immediate = 1,
        int width = 800,
        int height = 600,
        std::optional<uint64_t> startEventIdx = std::nullopt
    );

    // Image requests until the decoded image satisfies pred, or a limit.
    [[nodiscard]] bool imageUntil(const std::function<bool(size_t width, size_t height)>& pred);

    // The size of an image answer (JPEG or PNG).
    static std::pair<size_t, size_t> imageSize(const Answer& answer);

    // The events with every "{k}" encoded for the index it will have.
    std::string encodeEvents(const std::string& events, uint64_t startEventIdx) const;

    Answer iframe();

    const std::vector<int>& mask() const { return mask_; }

private:
    uint16_t port_;
    uint64_t handle_;
    std::string prefix_;
    uint64_t mainIdx_ = 0;
    uint64_t imgIdx_ = 0;
    uint64_t eventIdx_ = 0;
    std::vector<int> mask_;
};

// The window manager behind the real server on loopback, owned by a fake host.
class WindowFixture {
public:
    explicit WindowFixture(WindowFixtureOptions options = {});
    ~WindowFixture();

    // Runs func on the API thread inside a pass of the queue.
    void call(const std::function<void()>& func);

    Answer get(const std::string& path, const std::string& extraHeaderLines = "");
    Answer send(const std::string& method, const std::string& path);
    // A multipart form POST; fields are (name, value) and files (field name,
    // file name, content).
    Answer postForm(
        const std::string& path,
        const std::vector<std::pair<std::string, std::string>>& fields,
        const std::vector<std::vector<std::string>>& files = {}
    );

    // GET "/" (or path) and the client of the window that it opens.
    TestClient open(const std::string& path = "/", const std::string& extraHeaderLines = "");

    // Closes the manager now (the destructor does it otherwise).
    void closeManager();

    std::shared_ptr<FakeHost> host;
    std::shared_ptr<WindowManager> manager;
    // Judges the uploads' bodies for the server, as the plug-in's context has it do.
    std::shared_ptr<UploadGate> uploadGate;
    ServerFixture server;

private:
    bool managerClosed_ = false;
};

// Whether pred holds within a generous limit, polling.
[[nodiscard]] bool eventually(const std::function<bool()>& pred);

}
