// A real browser end to end: headless Chromium loads a window's client page
// from the real HTTP server on loopback, shows the host's image, and sends a
// click and typed keys that reach the host as events.

#include "image_test_support.hpp"
#include "secrets.hpp"
#include "window_test_support.hpp"

#include <gtest/gtest.h>

#include <Poco/Base64Decoder.h>
#include <Poco/JSON/Object.h>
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
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ambertallow {
namespace {

using JSONObject = Poco::JSON::Object::Ptr;

const char* const ChromiumPath = "/usr/lib/chromium/chromium";

JSONObject jsonObject(std::initializer_list<std::pair<std::string, Poco::Dynamic::Var>> members) {
    JSONObject object = new Poco::JSON::Object();
    for(const auto& [name, value] : members) {
        object->set(name, value);
    }
    return object;
}

// Headless Chromium on a private profile and home, reached only through its
// DevTools pipe: commands go to its fd 3, replies and events come from its
// fd 4, one JSON message per NUL-terminated frame.
class Chromium {
public:
    Chromium() {
        char dirTemplate[] = "/tmp/ambertallow-browser-XXXXXX";
        if(mkdtemp(dirTemplate) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = dirTemplate;
        std::filesystem::create_directory(dir_ / "profile");
        std::filesystem::create_directory(dir_ / "home");
        spawn_();
    }

    ~Chromium() {
        try {
            call("Browser.close", jsonObject({}));
        } catch(const std::exception&) {
        }
        close(commandFd_);
        close(replyFd_);
        if(!waitForExit_(std::chrono::seconds(10))) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // Sends a command (to a page when sessionId is given) and returns the
    // result of its reply; events that arrive meanwhile are dropped.
    JSONObject call(const std::string& method, JSONObject params, const std::string& sessionId = "") {
        int id = nextId_++;
        JSONObject command = jsonObject({{"id", id}, {"method", method}});
        command->set("params", params);
        if(!sessionId.empty()) {
            command->set("sessionId", sessionId);
        }
        std::stringstream text;
        command->stringify(text);
        write_(text.str() + '\0');
        while(true) {
            JSONObject message = readMessage_();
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

private:
    void spawn_() {
        int commandPipe[2];
        int replyPipe[2];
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
        posix_spawn_file_actions_adddup2(&actions, childCommand, 3);
        posix_spawn_file_actions_adddup2(&actions, childReply, 4);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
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
            "about:blank",
        };
        std::vector<std::string> env;
        for(char** var = environ; *var != nullptr; ++var) {
            if(strncmp(*var, "HOME=", 5) != 0) {
                env.push_back(*var);
            }
        }
        env.push_back("HOME=" + (dir_ / "home").string());

        std::vector<char*> argv = pointers_(args);
        std::vector<char*> envp = pointers_(env);
        int error = posix_spawn(&pid_, ChromiumPath, &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(childCommand);
        close(childReply);
        if(error != 0) {
            throw std::runtime_error(std::string("Starting Chromium failed: ") + strerror(error));
        }
    }

    static std::vector<char*> pointers_(std::vector<std::string>& strings) {
        std::vector<char*> ret;
        for(std::string& s : strings) {
            ret.push_back(s.data());
        }
        ret.push_back(nullptr);
        return ret;
    }

    void write_(const std::string& data) {
        size_t done = 0;
        while(done < data.size()) {
            ssize_t n = ::write(commandFd_, data.data() + done, data.size() - done);
            if(n <= 0) {
                throw std::runtime_error("Writing to Chromium failed");
            }
            done += (size_t)n;
        }
    }

    JSONObject readMessage_() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        size_t end;
        while((end = buffer_.find('\0')) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd = {replyFd_, POLLIN, 0};
            if(left.count() <= 0 || poll(&fd, 1, (int)left.count()) <= 0) {
                throw std::runtime_error("No answer from Chromium");
            }
            char chunk[65536];
            ssize_t n = read(replyFd_, chunk, sizeof(chunk));
            if(n <= 0) {
                throw std::runtime_error("Chromium closed its pipe");
            }
            buffer_.append(chunk, (size_t)n);
        }
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        Poco::JSON::Parser parser;
        return parser.parse(text).extract<JSONObject>();
    }

    bool waitForExit_(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while(std::chrono::steady_clock::now() < deadline) {
            if(waitpid(pid_, nullptr, WNOHANG) == pid_) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::filesystem::path dir_;
    pid_t pid_ = 0;
    int commandFd_ = -1;
    int replyFd_ = -1;
    int nextId_ = 1;
    std::string buffer_;
};

// One page of the browser, 800 by 600 pixels, with the focus.
class BrowserPage {
public:
    explicit BrowserPage(Chromium& chromium) : chromium_(chromium) {
        JSONObject target = chromium_.call("Target.createTarget", jsonObject({{"url", "about:blank"}, {"newWindow", true}}));
        JSONObject session = chromium_.call(
            "Target.attachToTarget",
            jsonObject({{"targetId", target->getValue<std::string>("targetId")}, {"flatten", true}})
        );
        sessionId_ = session->getValue<std::string>("sessionId");
        call("Emulation.setDeviceMetricsOverride",
             jsonObject({{"width", 800}, {"height", 600}, {"deviceScaleFactor", 1}, {"mobile", false}}));
        call("Emulation.setFocusEmulationEnabled", jsonObject({{"enabled", true}}));
    }

    JSONObject call(const std::string& method, JSONObject params) {
        return chromium_.call(method, params, sessionId_);
    }

    // The value of a script expression.
    Poco::Dynamic::Var evaluate(const std::string& expression) {
        JSONObject reply = call("Runtime.evaluate", jsonObject({{"expression", expression}, {"returnByValue", true}}));
        JSONObject result = reply->getObject("result");
        return result->has("value") ? result->get("value") : Poco::Dynamic::Var();
    }

    test::RGBImage screenshot() {
        JSONObject reply = call("Page.captureScreenshot", jsonObject({{"format", "png"}}));
        std::istringstream base64(reply->getValue<std::string>("data"));
        Poco::Base64Decoder decoder(base64);
        std::vector<uint8_t> png((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
        return test::decodePNG(png);
    }

    void click(int x, int y) {
        for(const char* type : {"mousePressed", "mouseReleased"}) {
            call("Input.dispatchMouseEvent",
                 jsonObject({{"type", type}, {"x", x}, {"y", y}, {"button", "left"},
                             {"buttons", std::string(type) == "mousePressed" ? 1 : 0}, {"clickCount", 1}}));
        }
    }

    // A key press and release; text is what the key types ("" for none).
    void pressKey(int virtualKeyCode, const std::string& key, const std::string& code, const std::string& text) {
        JSONObject down = jsonObject({{"type", "keyDown"}, {"windowsVirtualKeyCode", virtualKeyCode}, {"key", key}, {"code", code}});
        if(!text.empty()) {
            down->set("text", text);
            down->set("unmodifiedText", text);
        }
        call("Input.dispatchKeyEvent", down);
        call("Input.dispatchKeyEvent",
             jsonObject({{"type", "keyUp"}, {"windowsVirtualKeyCode", virtualKeyCode}, {"key", key}, {"code", code}}));
    }

private:
    Chromium& chromium_;
    std::string sessionId_;
};

constexpr size_t ImageWidth = 320;
constexpr size_t ImageHeight = 240;

struct Colour {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

// The host's picture: four coloured quarters.
Colour quarterColour(size_t x, size_t y) {
    bool right = x >= ImageWidth / 2;
    bool bottom = y >= ImageHeight / 2;
    if(!bottom) {
        return right ? Colour{0, 200, 0} : Colour{220, 0, 0};
    }
    return right ? Colour{90, 90, 90} : Colour{0, 0, 230};
}

// The fake host, serving the quartered picture.
class QuarteredImageHost : public test::FakeHost {
public:
    void onWindowManagerFetchImage(uint64_t, const PutImageFunc& putImage) override {
        std::vector<uint8_t> image(4 * ImageWidth * ImageHeight);
        for(size_t y = 0; y < ImageHeight; ++y) {
            for(size_t x = 0; x < ImageWidth; ++x) {
                Colour colour = quarterColour(x, y);
                uint8_t* pixel = &image[4 * (y * ImageWidth + x)];
                pixel[0] = colour.blue;
                pixel[1] = colour.green;
                pixel[2] = colour.red;
            }
        }
        putImage(image.data(), ImageWidth, ImageHeight, ImageWidth);
    }
};

// The window manager with the quartered-image host behind the real server.
class BrowserTestFixture {
public:
    BrowserTestFixture()
        : host(std::make_shared<QuarteredImageHost>()),
          server([this](std::shared_ptr<HTTPRequest> request) { manager->handleHTTPRequest(std::move(request)); })
    {
        server.api.call([&]() {
            manager = WindowManager::create(
                host, std::make_shared<SecretGenerator>(), test::TestProgramName, 90, false, test::testWindowTimings()
            );
        });
    }

    ~BrowserTestFixture() {
        server.api.call([&]() {
            manager->close();
            manager.reset();
        });
    }

    std::shared_ptr<QuarteredImageHost> host;
    std::shared_ptr<WindowManager> manager;
    test::ServerFixture server;
};

bool near(uint8_t actual, uint8_t expected) {
    return std::abs((int)actual - (int)expected) <= 24;
}

testing::AssertionResult showsColour(const test::RGBImage& shot, size_t x, size_t y, Colour colour) {
    const uint8_t* pixel = &shot.pixels[3 * (y * shot.width + x)];
    if(near(pixel[0], colour.red) && near(pixel[1], colour.green) && near(pixel[2], colour.blue)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
        << "pixel " << x << "," << y << " is " << (int)pixel[0] << "," << (int)pixel[1] << "," << (int)pixel[2]
        << ", expected " << (int)colour.red << "," << (int)colour.green << "," << (int)colour.blue;
}

// The position of line in lines, or -1.
long indexOf(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
}

TEST(BrowserEndToEnd, ChromiumShowsTheWindowAndSendsAClickAndKeys) {
    ASSERT_TRUE(std::filesystem::exists(ChromiumPath)) << "Debian's chromium package is needed";
    BrowserTestFixture fixture;
    Chromium chromium;
    BrowserPage page(chromium);

    page.call("Page.navigate", jsonObject({{"url", "http://127.0.0.1:" + std::to_string(fixture.server.port()) + "/"}}));
    // The client page's images have arrived (each widened by at most one column and two rows).
    ASSERT_TRUE(test::eventually([&]() {
        Poco::Dynamic::Var loaded = page.evaluate(
            "document.images.length == 2 && document.images[0].naturalWidth >= 320 && "
            "document.images[1].naturalWidth >= 320"
        );
        return !loaded.isEmpty() && loaded.convert<bool>();
    }));

    test::RGBImage shot = page.screenshot();
    ASSERT_EQ(shot.width, 800u);
    ASSERT_EQ(shot.height, 600u);
    for(auto [x, y] : {std::pair<size_t, size_t>{40, 30}, {280, 30}, {40, 210}, {280, 210}, {150, 110}, {170, 130}}) {
        EXPECT_TRUE(showsColour(shot, x, y, quarterColour(x, y)));
    }
    EXPECT_TRUE(showsColour(shot, 500, 400, Colour{255, 255, 255})) << "outside the image";

    page.click(100, 50);
    page.pressKey(65, "a", "KeyA", "a");
    page.pressKey(13, "Enter", "Enter", "\r");

    const std::string handle = "1";
    const std::vector<std::string> expected = {
        "down " + handle + " 100 50 0",
        "up " + handle + " 100 50 0",
        "keydown " + handle + " 97",
        "keyup " + handle + " 97",
        "keydown " + handle + " -13",
        "keyup " + handle + " -13",
    };
    EXPECT_TRUE(test::eventually([&]() {
        std::vector<std::string> events = fixture.host->events();
        return std::all_of(expected.begin(), expected.end(), [&](const std::string& line) {
            return indexOf(events, line) != -1;
        });
    })) << testing::PrintToString(fixture.host->events());

    // In the order they were made, each once.
    std::vector<std::string> events = fixture.host->events();
    for(size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::count(events.begin(), events.end(), expected[i]), 1) << expected[i];
        if(i > 0) {
            EXPECT_LT(indexOf(events, expected[i - 1]), indexOf(events, expected[i])) << expected[i];
        }
    }
}

}
}
