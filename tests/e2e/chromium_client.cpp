/*
 * Drives a headless Chromium through two pipes with the DevTools protocol, whose JSON messages
 * each end in a zero byte. Chromium owns the process and its private folder; its call sends a
 * command and reads messages until the answer with the same id arrives. BrowserPage attaches to
 * one page and sends that page's commands through the same loop, marked with its session id.
 * Nothing reads the pipe between calls, so events are handled and delayed requests released only
 * while some call is waiting.
 */
#include "chromium_client.hpp"
#include "child_process.hpp"

#include <Poco/Base64Decoder.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

const char* const ChromiumPath = "/usr/lib/chromium/chromium";

JSONObject jsonObject(std::initializer_list<std::pair<std::string, Poco::Dynamic::Var>> members) {
    JSONObject object = new Poco::JSON::Object();
    for(const auto& [name, value] : members) {
        object->set(name, value);
    }
    return object;
}

namespace {

// Chromium aborts when its singleton socket's path, under its TMPDIR, is
// longer than a socket's path may be (107 bytes).
std::filesystem::path clientFolderBase() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    // The template is as long as the real path, since each X is replaced by one character. It adds
    // 74 characters and a slash: a base of 32 characters gives 107 and is kept, one of 33 gives
    // 108 and is replaced by /tmp. The names must match the folders that the constructor makes.
    std::string socket = (base / "wandelcroft-client-XXXXXX/tmp/org.chromium.Chromium.XXXXXX/SingletonSocket").string();
    return socket.size() > 107 ? std::filesystem::path("/tmp") : base;
}

}

Chromium::Chromium(std::vector<std::string> extraArgs) {
    std::string dirTemplate = (clientFolderBase() / "wandelcroft-client-XXXXXX").string();
    // Writes the chosen name over the Xs in place, so dirTemplate holds the real path afterwards.
    if(mkdtemp(dirTemplate.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = dirTemplate;
    std::filesystem::create_directory(dir_ / "profile");
    std::filesystem::create_directory(dir_ / "home");
    std::filesystem::create_directory(dir_ / "tmp");
    // Comes last because the command line and the environment name the folders made above.
    spawn_(extraArgs);
}

Chromium::~Chromium() {
    try {
        // An error or a missing answer throws, and an exception that left the destructor would end
        // the test program.
        call("Browser.close", jsonObject({}));
    } catch(const std::exception&) {
    }
    close(commandFd_);
    close(replyFd_);
    if(!waitForExit_(std::chrono::seconds(10))) {
        // The negative number addresses the whole process group that spawn_ set up, so Chromium's
        // helper processes end too. The waitpid after it collects the killed child, which would
        // otherwise stay as a zombie.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    // Only now that the process has ended, since a running Chromium could still write to its
    // profile.
    std::filesystem::remove_all(dir_, ignored);
}

JSONObject Chromium::call(const std::string& method, JSONObject params, const std::string& sessionId,
                          std::chrono::seconds limit) {
    int id = send_(method, params, sessionId);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while(true) {
        releaseDueRequests_();
        // Waits until the call's deadline or the next release, whichever is sooner. With a request
        // due in 200 ms, null comes back after about 200 ms, and the next round releases that
        // request and goes on waiting.
        JSONObject message = readMessage_(nextRelease_(deadline));
        if(!message) {
            if(std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("No answer from Chromium");
            }
            continue;
        }
        // Events carry a method, answers only an id.
        if(message->has("method")) {
            onEvent_(message);
            continue;
        }
        // Skips answers that nobody waits for: those to the releases of held requests, and late
        // ones to a call that has given up.
        if(!message->has("id") || message->getValue<int>("id") != id) {
            continue;
        }
        if(message->has("error")) {
            std::stringstream error;
            message->getObject("error")->stringify(error);
            throw std::runtime_error(method + " failed: " + error.str());
        }
        return message->getObject("result");
    }
}

void Chromium::delayRequests(const std::string& sessionId, const std::regex& url, std::chrono::milliseconds delay) {
    // Must be set before Fetch.enable: the call below already handles events, and a request paused
    // meanwhile would be dropped by onEvent_ if its session had no entry, and so stay paused.
    delays_[sessionId] = RequestDelay{url, delay};
    // Without patterns this pauses every request of the session, so those that do not match must
    // be let go on as well.
    call("Fetch.enable", jsonObject({}), sessionId);
}

std::vector<std::pair<std::string, std::string>> Chromium::pages() {
    std::vector<std::pair<std::string, std::string>> ret;
    Poco::JSON::Array::Ptr targets = call("Target.getTargets", jsonObject({}))->getArray("targetInfos");
    for(size_t i = 0; i < targets->size(); ++i) {
        JSONObject target = targets->getObject((unsigned)i);
        // Leaves out other kinds of target, such as workers. The ids returned fit the BrowserPage
        // constructor that takes one.
        if(target->getValue<std::string>("type") == "page") {
            ret.emplace_back(target->getValue<std::string>("targetId"), target->getValue<std::string>("url"));
        }
    }
    return ret;
}

void Chromium::spawn_(const std::vector<std::string>& extraArgs) {
    int commandPipe[2];
    int replyPipe[2];
    // Close-on-exec keeps these ends out of every child; one that held a copy of a writing end
    // would keep the reader from seeing the end of the pipe.
    if(pipe2(commandPipe, O_CLOEXEC) != 0 || pipe2(replyPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // Above the numbers that the child's ends move to, so that no dup2 overwrites another end.
    int childCommand = fcntl(commandPipe[0], F_DUPFD_CLOEXEC, 10);
    int childReply = fcntl(replyPipe[1], F_DUPFD_CLOEXEC, 10);
    close(commandPipe[0]);
    close(replyPipe[1]);
    commandFd_ = commandPipe[1];
    replyFd_ = replyPipe[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // With --remote-debugging-pipe Chromium reads commands from descriptor 3 and writes answers to
    // 4. The copies made by dup2 are not close-on-exec, so they survive the start.
    posix_spawn_file_actions_adddup2(&actions, childCommand, 3);
    posix_spawn_file_actions_adddup2(&actions, childReply, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child the leader of a new group whose number is its pid, which the
    // destructor's kill relies on.
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> args = {
        ChromiumPath,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + (dir_ / "profile").string(),
        "--remote-debugging-pipe",
        // Nothing but loopback is ever reached.
        "--proxy-server=http://127.0.0.1:9",
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1",
    };
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.push_back("about:blank");
    // Its own temporary folder too, which goes with the rest even when Chromium is killed.
    std::vector<std::string> env = environmentWith({{"HOME", (dir_ / "home").string()}, {"TMPDIR", (dir_ / "tmp").string()}});

    // Both arrays point into args and env, which must not change from here until the spawn.
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    int error = posix_spawn(&pid_, ChromiumPath, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its copies of the child's ends, or reading would not report the end of
    // the pipe when Chromium exits.
    close(childCommand);
    close(childReply);
    // posix_spawn returns the error number itself instead of setting errno.
    if(error != 0) {
        throw std::runtime_error(std::string("Starting Chromium failed: ") + strerror(error));
    }
}

// Sends a command without waiting for its reply; its id.
int Chromium::send_(const std::string& method, JSONObject params, const std::string& sessionId) {
    // One counter serves all sessions, so an id belongs to a single command.
    int id = nextId_++;
    JSONObject command = jsonObject({{"id", id}, {"method", method}});
    command->set("params", params);
    if(!sessionId.empty()) {
        command->set("sessionId", sessionId);
    }
    std::stringstream text;
    command->stringify(text);
    // Added as a character: the literal "\0" would count as an empty string and leave the message
    // without its end.
    write_(text.str() + '\0');
    return id;
}

void Chromium::write_(const std::string& data) {
    size_t done = 0;
    while(done < data.size()) {
        // A pipe may take only part of the data, so the rest is written in further rounds.
        ssize_t n = ::write(commandFd_, data.data() + done, data.size() - done);
        if(n <= 0) {
            throw std::runtime_error("Writing to Chromium failed");
        }
        done += (size_t)n;
    }
}

JSONObject Chromium::readMessage_(std::chrono::steady_clock::time_point deadline) {
    size_t end;
    // The buffer outlives the call, as one read can bring several messages or part of one. Whole
    // messages in it are served first, even past the deadline, and a part stays for the next call
    // when null is returned.
    while((end = buffer_.find('\0')) == std::string::npos) {
        // Cut to whole milliseconds, so less than one left counts as none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd = {replyFd_, POLLIN, 0};
        if(left.count() <= 0 || poll(&fd, 1, (int)left.count()) <= 0) {
            return nullptr;
        }
        char chunk[65536];
        ssize_t n = read(replyFd_, chunk, sizeof(chunk));
        if(n <= 0) {
            throw std::runtime_error("Chromium closed its pipe");
        }
        buffer_.append(chunk, (size_t)n);
    }
    std::string text = buffer_.substr(0, end);
    // Removes the zero byte along with the message.
    buffer_.erase(0, end + 1);
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<JSONObject>();
}

// A paused request of a session with a delay is held when its address
// matches, else it goes on at once; other events are dropped.
void Chromium::onEvent_(const JSONObject& message) {
    if(message->getValue<std::string>("method") != "Fetch.requestPaused" || !message->has("sessionId")) {
        return;
    }
    std::string sessionId = message->getValue<std::string>("sessionId");
    auto delay = delays_.find(sessionId);
    if(delay == delays_.end()) {
        return;
    }
    JSONObject params = message->getObject("params");
    std::string url = params->getObject("request")->getValue<std::string>("url");
    // Due at once unless the address matches below; the next round of the loop in call then
    // releases it.
    HeldRequest request = {sessionId, params->getValue<std::string>("requestId"), std::chrono::steady_clock::now()};
    // The expression must match the whole address: one for a part of it needs .* on both sides.
    if(std::regex_match(url, delay->second.url)) {
        request.due += delay->second.delay;
    }
    held_.push_back(request);
}

// Lets the held requests whose time has come go on; a request that the page
// has given up meanwhile makes its reply an error, which nobody reads.
void Chromium::releaseDueRequests_() {
    auto now = std::chrono::steady_clock::now();
    // Moves the due requests to the end, both groups keeping their order: with A and C due and B
    // not, the list becomes B, A, C, and A and C are sent and erased.
    auto due = std::stable_partition(held_.begin(), held_.end(), [&](const HeldRequest& request) { return request.due > now; });
    for(auto it = due; it != held_.end(); ++it) {
        // Uses send_ because call would enter this method again and change held_ during the loop.
        send_("Fetch.continueRequest", jsonObject({{"requestId", it->requestId}}), it->sessionId);
    }
    held_.erase(due, held_.end());
}

std::chrono::steady_clock::time_point Chromium::nextRelease_(std::chrono::steady_clock::time_point deadline) const {
    for(const HeldRequest& request : held_) {
        // Can only bring the deadline forward, so a call's own limit still holds.
        deadline = std::min(deadline, request.due);
    }
    return deadline;
}

bool Chromium::waitForExit_(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while(std::chrono::steady_clock::now() < deadline) {
        // WNOHANG returns 0 while the child runs. Success also collects the child, after which its
        // pid must not be signalled or waited for again.
        if(waitpid(pid_, nullptr, WNOHANG) == pid_) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

BrowserPage::BrowserPage(Chromium& chromium) : chromium_(chromium) {
    JSONObject target = chromium_.call("Target.createTarget", jsonObject({{"url", "about:blank"}, {"newWindow", true}}));
    attach_(target->getValue<std::string>("targetId"));
}

BrowserPage::BrowserPage(Chromium& chromium, const std::string& targetId) : chromium_(chromium) {
    attach_(targetId);
}

void BrowserPage::attach_(const std::string& targetId) {
    // With flatten, the session's messages travel on the same pipe and carry a sessionId, which
    // send_ writes and onEvent_ reads.
    JSONObject session = chromium_.call("Target.attachToTarget", jsonObject({{"targetId", targetId}, {"flatten", true}}));
    sessionId_ = session->getValue<std::string>("sessionId");
    // Needs sessionId_ set. The fixed size and the scale of 1 make a pixel of a screenshot the
    // same point as a click's coordinates.
    call("Emulation.setDeviceMetricsOverride",
         jsonObject({{"width", 800}, {"height", 600}, {"deviceScaleFactor", 1}, {"mobile", false}}));
}

void BrowserPage::delayRequests(const std::regex& url, std::chrono::milliseconds delay) {
    chromium_.delayRequests(sessionId_, url, delay);
}

JSONObject BrowserPage::call(const std::string& method, JSONObject params, std::chrono::seconds limit) {
    return chromium_.call(method, params, sessionId_, limit);
}

Poco::Dynamic::Var BrowserPage::evaluate(const std::string& expression) {
    JSONObject reply = call("Runtime.evaluate", jsonObject({{"expression", expression}, {"returnByValue", true}}));
    JSONObject result = reply->getObject("result");
    // A result such as undefined has no value and gives an empty Var, which callers must test for
    // before converting.
    return result->has("value") ? result->get("value") : Poco::Dynamic::Var();
}

ambertallow::test::RGBImage BrowserPage::screenshot() {
    // Asked for while the page commits its first navigation, a screenshot can
    // stay unanswered; the next one is answered.
    JSONObject reply = call("Page.captureScreenshot", jsonObject({{"format", "png"}}), std::chrono::seconds(10));
    std::istringstream base64(reply->getValue<std::string>("data"));
    Poco::Base64Decoder decoder(base64);
    // The extra parentheses keep this from being read as the declaration of a function.
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
    return ambertallow::test::decodePNG(png);
}

void BrowserPage::click(int x, int y) {
    pressLeft(x, y);
    releaseLeft(x, y);
}

void BrowserPage::pressLeft(int x, int y) {
    // The last argument is the set of buttons held once the event has happened: 1 for the left one
    // when pressed, 0 when released.
    dispatchMouse_("mousePressed", x, y, "left", 1);
}

void BrowserPage::releaseLeft(int x, int y) {
    dispatchMouse_("mouseReleased", x, y, "left", 0);
}

void BrowserPage::moveMouse(int x, int y, bool leftHeld) {
    dispatchMouse_("mouseMoved", x, y, leftHeld ? "left" : "none", leftHeld ? 1 : 0);
}

void BrowserPage::dispatchMouse_(const std::string& type, int x, int y, const std::string& button, int buttons) {
    call("Input.dispatchMouseEvent", jsonObject({{"type", type}, {"x", x}, {"y", y}, {"button", button}, {"buttons", buttons},
                                                 {"clickCount", type == "mouseMoved" ? 0 : 1}}));
}

void BrowserPage::pressKey(int virtualKeyCode, const std::string& key, const std::string& code, const std::string& text,
                           int modifiers) {
    JSONObject down = jsonObject({{"type", "keyDown"}, {"windowsVirtualKeyCode", virtualKeyCode}, {"key", key}, {"code", code},
                                  {"modifiers", modifiers}});
    // Without text the key goes down but types no character.
    if(!text.empty()) {
        down->set("text", text);
        down->set("unmodifiedText", text);
    }
    call("Input.dispatchKeyEvent", down);
    // Sends the release, so each press is complete on return.
    holdKey(virtualKeyCode, key, code, false, modifiers);
}

void BrowserPage::holdKey(int virtualKeyCode, const std::string& key, const std::string& code, bool down, int modifiers) {
    // A rawKeyDown carries no text, so a held key types nothing; the caller releases it with a
    // second call where down is false.
    call("Input.dispatchKeyEvent", jsonObject({{"type", down ? "rawKeyDown" : "keyUp"}, {"windowsVirtualKeyCode", virtualKeyCode},
                                               {"key", key}, {"code", code}, {"modifiers", modifiers}}));
}

}
