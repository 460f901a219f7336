/*
 * Provides the fake host, the HTTP helpers and the page client on which the window tests are
 * built. A client call builds a path from the window's prefix and its own counters, sends it to
 * the server on loopback and gets the response split into status, head and body. On the other side
 * the manager reports to the host, which turns each event into a line of text under a mutex, so
 * that tests can read the lines from their own thread. A client has to load the page before it
 * sends encoded keys, because the page supplies the mask. The fixture closes the manager before it
 * drops it.
 */
#include "window_test_support.hpp"

#include "image_test_support.hpp"
#include "secrets.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace ambertallow::test {

const std::string TestProgramName = "Test Browser";

void FakeHost::queueCreateAnswer(WindowCreationResult answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    createAnswers_.push_back(std::move(answer));
}

// The three values change under one lock, so a fetch never mixes an old width with a new height.
// With animate set the width must be at least 1, because the fetch takes a remainder by it.
void FakeHost::setImage(size_t width, size_t height, bool animate) {
    std::lock_guard<std::mutex> lock(mutex_);
    imageWidth_ = width;
    imageHeight_ = height;
    animate_ = animate;
}

std::vector<std::string> FakeHost::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Reading and emptying happen under the same lock, so an event recorded meanwhile is either in
// this result or in the next one, and none is lost.
std::vector<std::string> FakeHost::takeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
}

// Compares whole lines, so "closed 5" does not match "closed 50". The search runs on a copy;
// events() takes the mutex, which must not be held here already.
bool FakeHost::hasEvent(const std::string& line) const {
    std::vector<std::string> lines = events();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::shared_ptr<FileUpload>> FakeHost::uploads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
}

int FakeHost::fetches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetches_;
}

// Joins the parts with spaces: "down", 1, 10, 20, 0 becomes "down 1 10 20 0". Each part adds a
// space after itself and the last one is removed, so at least one part is needed. Takes the mutex
// itself, so callers must not hold it.
template <typename... T>
void FakeHost::record(const T&... parts) {
    std::string line;
    ((line += toString(parts), line += ' '), ...);
    line.pop_back();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(line);
}

// Queued answers are used first, in order, and do not use up a handle. With one answer queued on a
// new host, the first request gets that answer and the second gets handle 1.
WindowCreationResult FakeHost::nextCreateAnswer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if(createAnswers_.empty()) {
        return nextHandle_++;
    }
    WindowCreationResult answer = createAnswers_.front();
    createAnswers_.pop_front();
    return answer;
}

WindowCreationResult FakeHost::onWindowManagerCreateWindowRequest() {
    // Recorded before the answer is chosen, so the line appears whatever the answer is.
    record("create");
    return nextCreateAnswer();
}

WindowCreationResult FakeHost::onWindowManagerCreateWindowWithURIRequest(std::string uri) {
    record("create", uri);
    return nextCreateAnswer();
}

void FakeHost::onWindowManagerCloseWindow(uint64_t window) {
    record("closed", window);
}

// Prepares the image under the lock but calls out without it. The callback or a test's hook may
// come back to the host, for example through setImage or events(), and would block forever on a
// mutex already held by this thread.
void FakeHost::onWindowManagerFetchImage(uint64_t window, const PutImageFunc& putImage) {
    size_t width;
    size_t height;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        width = imageWidth_;
        height = imageHeight_;
        // The level moves on by 37 with each fetch and wraps at 256: 0, 37, 74 and so on, with 259
        // becoming 3 at the eighth fetch. As 37 is odd, a level comes back only after 256 fetches.
        uint8_t level = animate_ ? (uint8_t)(fetches_ * 37) : 100;
        image_.assign(4 * width * height, level);
        if(animate_) {
            // A moving bar, so that every frame differs in its structure too.
            size_t bar = (size_t)fetches_ % width;
            for(size_t y = 0; y < height; ++y) {
                // The bar is up to 16 pixels wide and is cut at the right edge, so that it does
                // not run into the next row or past the end of the buffer. In a 64 pixel wide
                // image the bar of fetch 60 starts at column 60 and is 4 pixels wide.
                memset(image_.data() + 4 * (y * width + bar), 255 - level, 4 * std::min<size_t>(16, width - bar));
            }
        }
        ++fetches_;
    }
    // Rows have no padding, so the pitch in pixels equals the width. The buffer is written only in
    // this method and stays as it is until the next fetch.
    putImage(image_.data(), width, height, width);
    // Runs after the counter has gone up, so fetches() already includes this fetch when the hook
    // asks.
    if(afterFetch) {
        afterFetch(window);
    }
}

void FakeHost::onWindowManagerResizeWindow(uint64_t window, size_t width, size_t height) {
    record("resize", window, width, height);
}

void FakeHost::onWindowManagerMouseDown(uint64_t window, int x, int y, int button) {
    // The hook runs before the line is recorded and without the mutex, so whatever is recorded
    // during the hook stands before the "down" line.
    if(onMouseDown) {
        onMouseDown(window);
    }
    record("down", window, x, y, button);
}

void FakeHost::onWindowManagerMouseUp(uint64_t window, int x, int y, int button) {
    record("up", window, x, y, button);
}

void FakeHost::onWindowManagerMouseMove(uint64_t window, int x, int y) {
    record("move", window, x, y);
}

void FakeHost::onWindowManagerMouseDoubleClick(uint64_t window, int x, int y, int button) {
    record("dblclick", window, x, y, button);
}

void FakeHost::onWindowManagerMouseWheel(uint64_t window, int x, int y, int delta) {
    record("wheel", window, x, y, delta);
}

void FakeHost::onWindowManagerMouseLeave(uint64_t window, int x, int y) {
    record("leave", window, x, y);
}

void FakeHost::onWindowManagerKeyDown(uint64_t window, int key) {
    record("keydown", window, key);
}

void FakeHost::onWindowManagerKeyUp(uint64_t window, int key) {
    record("keyup", window, key);
}

void FakeHost::onWindowManagerLoseFocus(uint64_t window) {
    record("blur", window);
}

void FakeHost::onWindowManagerNavigate(uint64_t window, int direction) {
    record("navigate", window, direction);
}

void FakeHost::onWindowManagerNavigateToURI(uint64_t window, std::string uri) {
    record("goto", window, uri);
}

void FakeHost::onWindowManagerUploadFile(uint64_t window, std::string name, std::shared_ptr<FileUpload> file) {
    // record takes the mutex itself and has to finish before the lock below. The event line is
    // therefore visible slightly earlier than the file, and a test that needs the file should wait
    // for uploads().
    record("upload", window, name);
    std::lock_guard<std::mutex> lock(mutex_);
    uploads_.push_back(std::move(file));
}

void FakeHost::onWindowManagerCancelFileUpload(uint64_t window) {
    record("cancelupload", window);
}

// Looks for the name after a line break, so that it cannot match inside a value. The comparison is
// case-sensitive and expects one space after the colon. A missing header and an empty one both
// give an empty string, and the first of several equal names wins.
std::string Answer::header(const std::string& name) const {
    size_t pos = head.find("\r\n" + name + ": ");
    if(pos == std::string::npos) {
        return "";
    }
    // Skips the line break before the name and the colon and space after it, two characters each.
    pos += name.size() + 4;
    // The last header has no line break behind it, because the head was cut there. The search then
    // gives npos, the length becomes very large, and substr stops at the end of the head.
    return head.substr(pos, head.find("\r\n", pos) - pos);
}

// A response without a complete head gives status 0, which no expected status equals. The body is
// taken as it came, without decoding any transfer encoding.
Answer parseAnswer(const std::string& response) {
    Answer answer;
    size_t headEnd = response.find("\r\n\r\n");
    if(headEnd == std::string::npos) {
        return answer;
    }
    answer.head = response.substr(0, headEnd);
    answer.body = response.substr(headEnd + 4);
    // Reads the number after the first space: "HTTP/1.1 403 Forbidden" gives 403, as stoi stops at
    // the next space.
    answer.status = std::stoi(answer.head.substr(answer.head.find(' ') + 1));
    return answer;
}

// The hour-long limits keep windows and downloads from expiring during a slow run. A test about
// expiry has to put its own values into the fixture's options.
WindowTimings testWindowTimings() {
    WindowTimings timings;
    timings.inactivityTimeout = std::chrono::hours(1);
    timings.shortenedInactivityTimeout = std::chrono::hours(1);
    timings.downloadLifetime = std::chrono::hours(1);
    timings.imageSendTimeout = std::chrono::milliseconds(200);
    timings.minNavigateInterval = std::chrono::nanoseconds(0);
    return timings;
}

// The gate is made before the server, whose callback copies the pointer, and the same gate goes to
// the manager. The request handler reads the manager member only when called, so no request may be
// sent until the constructor is done.
WindowFixture::WindowFixture(WindowFixtureOptions options)
    : host(std::make_shared<FakeHost>()),
      uploadGate(std::make_shared<UploadGate>(TestProgramName)),
      server(
          [this](std::shared_ptr<HTTPRequest> request) { manager->handleHTTPRequest(std::move(request)); },
          100,
          std::nullopt,
          [gate = uploadGate](const std::string& method, const std::string& target) { return gate->admit(method, target); }
      )
{
    call([&]() {
        manager = WindowManager::create(
            host,
            std::make_shared<SecretGenerator>(),
            TestProgramName,
            options.defaultQuality,
            options.navigationForwarding,
            uploadGate,
            options.timings
        );
    });
}

// The manager has to be closed before the last step drops it, and the flag prevents a second close
// after closeManager(). The server is still running here; it is destroyed afterwards, as the
// member declared after the manager.
WindowFixture::~WindowFixture() {
    if(!managerClosed_) {
        closeManager();
    }
    call([&]() { manager.reset(); });
}

void WindowFixture::call(const std::function<void()>& func) {
    // Callers pass lambdas that capture locals by reference, so this must not return before func
    // has run.
    server.api.call(func);
}

// Only closes the manager and keeps the pointer, so a test can still send requests and see how a
// closed manager answers.
void WindowFixture::closeManager() {
    managerClosed_ = true;
    call([&]() { manager->close(); });
}

Answer WindowFixture::get(const std::string& path, const std::string& extraHeaderLines) {
    return parseAnswer(httpGet(server.port(), path, extraHeaderLines));
}

// Sends method and path exactly as given, so malformed paths reach the server unchanged. The zero
// length states an empty body also for POST and PUT.
Answer httpSend(uint16_t port, const std::string& method, const std::string& path) {
    return parseAnswer(rawExchange(
        port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
    ));
}

// The head promises 100000000 bytes, but only the start of one file part follows, without a
// closing boundary. An answer can therefore not depend on the complete body.
Answer answerToLargeUpload(uint16_t port, const std::string& path) {
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 100000000\r\n\r\n";
    std::string bodyStart = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n" + std::string(65536, 'x');
    return parseAnswer(answerBeforeBody(port, head, bodyStart, std::chrono::seconds(10)));
}

Answer WindowFixture::send(const std::string& method, const std::string& path) {
    return httpSend(server.port(), method, path);
}

TestClient WindowFixture::open(const std::string& path, const std::string& extraHeaderLines) {
    return TestClient::open(server.port(), path, extraHeaderLines);
}

// Writes the plain fields first and then the files, in the order given. Each file needs its three
// entries, or at() throws. Names and contents go in unescaped, so they must not contain quotes,
// line breaks in names, or the boundary.
Answer WindowFixture::postForm(
    const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& fields,
    const std::vector<std::vector<std::string>>& files
) {
    const std::string boundary = "----TestBoundary7MA4YWxk";
    std::string body;
    for(const auto& [name, value] : fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    for(const std::vector<std::string>& file : files) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file.at(0) + "\"; filename=\"" + file.at(1)
            + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file.at(2) + "\r\n";
    }
    // Two more dashes after the boundary end the form. The length in the head is taken from the
    // body only after this line is added.
    body += "--" + boundary + "--\r\n";
    return parseAnswer(rawExchange(
        server.port(),
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary="
            + boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body
    ));
}

TestClient::TestClient(uint16_t port, uint64_t handle, std::string pathPrefix)
    : port_(port),
      handle_(handle),
      prefix_(std::move(pathPrefix))
{}

// Takes the first path in the page made of a handle and exactly 32 letters or digits between
// slashes. From "/7/", a secret and "/" it keeps handle 7 and the prefix without the last slash,
// which get() expects from its argument. If there is no such path the test is marked as failed,
// but it goes on with handle 0 and an empty prefix.
TestClient TestClient::open(uint16_t port, const std::string& path, const std::string& extraHeaderLines) {
    Answer answer = parseAnswer(httpGet(port, path, extraHeaderLines));
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::smatch match;
    static const std::regex prefixRegex("(/([0-9]+)/[0-9A-Za-z]{32})/");
    if(!std::regex_search(answer.body, match, prefixRegex)) {
        ADD_FAILURE() << "No window path in " << answer.body;
        return TestClient(port, 0, "");
    }
    return TestClient(port, std::stoull(match[2].str()), match[1].str());
}

std::string TestClient::secret() const {
    return prefix_.substr(prefix_.rfind('/') + 1);
}

Answer TestClient::get(const std::string& rest) {
    return parseAnswer(httpGet(port_, prefix_ + rest));
}

// Joins the numbers of all matching mask lines in page order, so Array(3,250) followed by Array(8)
// gives 3, 250, 8. The client's state changes only if both mask and page-load index are found;
// otherwise the earlier values stay in use. Image and event numbers start again at 0 with each new
// page.
Answer TestClient::loadPage() {
    Answer answer = get("/");
    static const std::regex maskLineRegex("pushSnakeOil\\(new Array\\(([0-9,]+)\\)\\);");
    std::vector<int> mask;
    for(std::sregex_iterator it(answer.body.begin(), answer.body.end(), maskLineRegex), end; it != end; ++it) {
        std::stringstream numbers((*it)[1].str());
        std::string number;
        while(std::getline(numbers, number, ',')) {
            mask.push_back(std::stoi(number));
        }
    }
    static const std::regex mainIdxRegex("var mainIdx = \"([0-9]+)\";");
    std::smatch match;
    if(!mask.empty() && std::regex_search(answer.body, match, mainIdxRegex)) {
        mask_ = std::move(mask);
        mainIdx_ = std::stoull(match[1].str());
        imgIdx_ = 0;
        eventIdx_ = 0;
    }
    return answer;
}

// Replaces each "{k}" by k XOR a mask entry and moves to the next index at each slash, which ends
// an event. With mask 5, 9 and start index 1, "X_{65}/X_{65}/" becomes "X_72/X_68/": index 1 uses
// 9, and index 2 wraps round to 5. Keys need a mask, so loadPage() must have succeeded first, and
// each opening brace needs its closing one.
std::string TestClient::encodeEvents(const std::string& events, uint64_t startEventIdx) const {
    std::string ret;
    uint64_t eventIdx = startEventIdx;
    for(size_t i = 0; i < events.size(); ++i) {
        if(events[i] == '{') {
            size_t close = events.find('}', i);
            int key = std::stoi(events.substr(i + 1, close - i - 1));
            // The index is cut to 32 bits before the remainder is taken, so index 4294967296 uses
            // entry 0 whatever the mask's length.
            ret += std::to_string(key ^ mask_.at((uint32_t)eventIdx % mask_.size()));
            i = close;
            continue;
        }
        ret += events[i];
        if(events[i] == '/') {
            ++eventIdx;
        }
    }
    return ret;
}

// Each call uses a new image number, even if the request is then refused.
Answer TestClient::image(const std::string& events, int immediate, int width, int height, std::optional<uint64_t> startEventIdx) {
    uint64_t start = startEventIdx.value_or(eventIdx_);
    ++imgIdx_;
    Answer answer = get(
        "/image/" + std::to_string(mainIdx_) + "/" + std::to_string(imgIdx_) + "/" + std::to_string(immediate) + "/"
        + std::to_string(width) + "/" + std::to_string(height) + "/" + std::to_string(start) + "/" + encodeEvents(events, start)
    );
    if(answer.status == 200) {
        // Events count as delivered only after a 200, so after a refusal the next call uses the
        // same numbers again. The maximum keeps a repeated older range from moving the index back:
        // at index 5, two events sent from 3 leave it at 5, while four move it to 7.
        eventIdx_ = std::max(eventIdx_, start + (uint64_t)std::count(events.begin(), events.end(), '/'));
    }
    return answer;
}

std::pair<size_t, size_t> TestClient::imageSize(const Answer& answer) {
    std::vector<uint8_t> data(answer.body.begin(), answer.body.end());
    // Anything not marked as PNG is decoded as JPEG, so this is only for answers that carry an
    // image.
    RGBImage image = answer.header("Content-Type") == "image/png" ? decodePNG(data) : decodeJPEG(data.data(), data.size());
    return {image.width, image.height};
}

// Each attempt is a new image request with the next number and no events. An answer other than 200
// counts as not yet, so a lasting refusal shows up as false at the time limit.
bool TestClient::imageUntil(const std::function<bool(size_t width, size_t height)>& pred) {
    return eventually([&]() {
        Answer answer = image();
        if(answer.status != 200) {
            return false;
        }
        auto [width, height] = imageSize(answer);
        return pred(width, height);
    });
}

// Uses the page-load index from the last loadPage(), so it is out of date once the page has been
// loaded again by other means.
Answer TestClient::iframe() {
    return get("/iframe/" + std::to_string(mainIdx_) + "/12345/");
}

// Tries pred at least once and looks at the clock only after a failure. A pred that blocks can
// therefore overrun the 20 seconds, and one that succeeds late still counts.
bool eventually(const std::function<bool()>& pred) {
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while(!pred()) {
        if(std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}
