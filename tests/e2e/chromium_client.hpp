#pragma once

// A separate headless Chromium acting as the user's browser in end-to-end
// tests, driven over its DevTools pipe.

#include "image_test_support.hpp"

#include <Poco/JSON/Object.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using JSONObject = Poco::JSON::Object::Ptr;

extern const char* const ChromiumPath;

JSONObject jsonObject(std::initializer_list<std::pair<std::string, Poco::Dynamic::Var>> members);

// Headless Chromium on a private profile and home, reached only through its
// DevTools pipe: commands go to its fd 3, replies and events come from its
// fd 4, one JSON message per NUL-terminated frame. It reaches loopback only.
class Chromium {
public:
    explicit Chromium(std::vector<std::string> extraArgs = {});
    ~Chromium();

    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // Sends a command (to a page when sessionId is given) and returns the
    // result of its reply; events that arrive meanwhile are dropped, and so
    // is a late reply to a command that was given up.
    JSONObject call(const std::string& method, JSONObject params, const std::string& sessionId = "",
                    std::chrono::seconds limit = std::chrono::seconds(30));

    // The target ids and addresses of the open pages.
    std::vector<std::pair<std::string, std::string>> pages();

    // From now on, the session's requests whose address matches are held for
    // the time given before they go on, as on a slow client; the session's
    // other requests go on at once. Held requests go on while a command waits
    // for its reply (so while the test talks to the browser).
    void delayRequests(const std::string& sessionId, const std::regex& url, std::chrono::milliseconds delay);

private:
    struct RequestDelay {
        std::regex url;
        std::chrono::milliseconds delay;
    };
    struct HeldRequest {
        std::string sessionId;
        std::string requestId;
        std::chrono::steady_clock::time_point due;
    };

    void spawn_(const std::vector<std::string>& extraArgs);
    int send_(const std::string& method, JSONObject params, const std::string& sessionId);
    void write_(const std::string& data);
    // The next message, or null when none came before the deadline.
    JSONObject readMessage_(std::chrono::steady_clock::time_point deadline);
    void onEvent_(const JSONObject& message);
    void releaseDueRequests_();
    std::chrono::steady_clock::time_point nextRelease_(std::chrono::steady_clock::time_point deadline) const;
    [[nodiscard]] bool waitForExit_(std::chrono::seconds limit);

    std::filesystem::path dir_;
    pid_t pid_ = 0;
    int commandFd_ = -1;
    int replyFd_ = -1;
    int nextId_ = 1;
    std::string buffer_;
    std::map<std::string, RequestDelay> delays_;
    std::vector<HeldRequest> held_;
};

// One page of the browser, 800 by 600 pixels: a new window,
// or a page that is already open (a popup).
class BrowserPage {
public:
    explicit BrowserPage(Chromium& chromium);
    BrowserPage(Chromium& chromium, const std::string& targetId);

    JSONObject call(const std::string& method, JSONObject params, std::chrono::seconds limit = std::chrono::seconds(30));

    // Holds the page's requests whose address matches (Chromium::delayRequests).
    void delayRequests(const std::regex& url, std::chrono::milliseconds delay);

    // The value of a script expression.
    Poco::Dynamic::Var evaluate(const std::string& expression);

    ambertallow::test::RGBImage screenshot();

    void click(int x, int y);
    // The left button pressed or released at a place, and the mouse moved
    // there with the left button held or with no button.
    void pressLeft(int x, int y);
    void releaseLeft(int x, int y);
    void moveMouse(int x, int y, bool leftHeld);

    // A key press and release; text is what the key types ("" for none);
    // modifiers as the protocol counts them (Alt 1, Ctrl 2, Meta 4, Shift 8).
    void pressKey(int virtualKeyCode, const std::string& key, const std::string& code, const std::string& text,
                  int modifiers = 0);
    // The key alone, held or let go (Control, Shift).
    void holdKey(int virtualKeyCode, const std::string& key, const std::string& code, bool down, int modifiers);

private:
    void attach_(const std::string& targetId);
    void dispatchMouse_(const std::string& type, int x, int y, const std::string& button, int buttons);

    Chromium& chromium_;
    std::string sessionId_;
};

}
