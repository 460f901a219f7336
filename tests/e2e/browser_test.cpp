// A real browser end to end: headless Chromium loads a window's client page
// from the real HTTP server on loopback, shows the host's image, and sends a
// click and typed keys that reach the host as events.

#include "chromium_client.hpp"
#include "image_test_support.hpp"
#include "secrets.hpp"
#include "window_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace ambertallow {
namespace {

using e2e::BrowserPage;
using e2e::Chromium;
using e2e::ChromiumPath;

constexpr size_t ImageWidth = 320;
constexpr size_t ImageHeight = 240;

struct Colour {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

// The host's picture: four coloured quarters.
Colour quarterColour(size_t x, size_t y) {
    // The middle belongs to the right and the bottom: pixel 159,119 is red, 160,119 green and
    // 160,120 grey.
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
                // Four bytes a pixel, row after row: pixel 40,30 starts at 4 * (30 * 320 + 40) =
                // 38560. The fourth byte keeps the 0 that the vector was filled with.
                uint8_t* pixel = &image[4 * (y * ImageWidth + x)];
                // Blue goes first here, while the decoded screenshot that showsColour reads has
                // red first.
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
    // The handler reads manager only when a request comes, so the server can be built while
    // manager is still null; the body must set it before a page is loaded.
    BrowserTestFixture()
        : host(std::make_shared<QuarteredImageHost>()),
          server([this](std::shared_ptr<HTTPRequest> request) { manager->handleHTTPRequest(std::move(request)); })
    {
        server.api.call([&]() {
            manager = WindowManager::create(
                host, std::make_shared<SecretGenerator>(), test::TestProgramName, 90, false,
                std::make_shared<UploadGate>(test::TestProgramName), test::testWindowTimings()
            );
        });
    }

    ~BrowserTestFixture() {
        server.api.call([&]() {
            // Must come before the reset, which drops the pointer that it is called through.
            manager->close();
            manager.reset();
        });
    }

    std::shared_ptr<QuarteredImageHost> host;
    std::shared_ptr<WindowManager> manager;
    // Declared last and so destroyed first, because its handler reaches manager through this.
    test::ServerFixture server;
};

bool near(uint8_t actual, uint8_t expected) {
    // The bound is inclusive: for an expected 200, 176 to 224 pass. The colours expected below
    // differ from one another by more than 100 in some channel, so a wrong quarter still fails.
    return std::abs((int)actual - (int)expected) <= 24;
}

testing::AssertionResult showsColour(const test::RGBImage& shot, size_t x, size_t y, Colour colour) {
    // Does not check its bounds: x and y must lie inside the shot, so the test asserts the shot's
    // size first.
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
    // Torn down in reverse order: the browser ends while the server that it talks to still runs.
    BrowserTestFixture fixture;
    Chromium chromium;
    BrowserPage page(chromium);

    page.call("Page.navigate", e2e::jsonObject({{"url", "http://127.0.0.1:" + std::to_string(fixture.server.port()) + "/"}}));
    // The client page's images have arrived (each widened by at most one column and two rows).
    // A page that is still navigating answers no script: not yet.
    ASSERT_TRUE(test::eventually([&]() {
        try {
            Poco::Dynamic::Var loaded = page.evaluate(
                "document.images.length == 2 && document.images[0].naturalWidth >= 320 && "
                "document.images[1].naturalWidth >= 320"
            );
            // Converting an empty value throws a Poco exception, which is no std::runtime_error
            // and would get past the catch below.
            return !loaded.isEmpty() && loaded.convert<bool>();
        } catch(const std::runtime_error&) {
            return false;
        }
    }));

    test::RGBImage shot = page.screenshot();
    ASSERT_EQ(shot.width, 800u);
    ASSERT_EQ(shot.height, 600u);
    // One point well inside each quarter, then two that lie 10 pixels from the centre at 160,120:
    // a picture moved right by 11 pixels would show blue at 170,130 instead of grey.
    for(auto [x, y] : {std::pair<size_t, size_t>{40, 30}, {280, 30}, {40, 210}, {280, 210}, {150, 110}, {170, 130}}) {
        EXPECT_TRUE(showsColour(shot, x, y, quarterColour(x, y)));
    }
    EXPECT_TRUE(showsColour(shot, 500, 400, Colour{255, 255, 255})) << "outside the image";

    page.click(100, 50);
    page.pressKey(65, "a", "KeyA", "a");
    page.pressKey(13, "Enter", "Enter", "\r");

    const std::string handle = "1";
    // The letter is pressed with virtual key code 65 but reaches the host as 97, the character a;
    // Enter, code 13, arrives as -13.
    const std::vector<std::string> expected = {
        "down " + handle + " 100 50 0",
        "up " + handle + " 100 50 0",
        "keydown " + handle + " 97",
        "keyup " + handle + " 97",
        "keydown " + handle + " -13",
        "keyup " + handle + " -13",
    };
    // Waits only until each line is there, as the events take their own way through the server.
    // Not fatal, so that the loop below still names the missing line.
    EXPECT_TRUE(test::eventually([&]() {
        std::vector<std::string> events = fixture.host->events();
        return std::all_of(expected.begin(), expected.end(), [&](const std::string& line) {
            return indexOf(events, line) != -1;
        });
    })) << testing::PrintToString(fixture.host->events());

    // In the order they were made, each once.
    std::vector<std::string> events = fixture.host->events();
    for(size_t i = 0; i < expected.size(); ++i) {
        // The order check alone would let a missing line pass: its position is -1, which is less
        // than that of the line after it.
        EXPECT_EQ(std::count(events.begin(), events.end(), expected[i]), 1) << expected[i];
        if(i > 0) {
            EXPECT_LT(indexOf(events, expected[i - 1]), indexOf(events, expected[i])) << expected[i];
        }
    }
}

// The client's Chromium starts however deep the temporary folder lies: its
// socket's path would be too long there.
TEST(BrowserEndToEnd, TheClientsChromiumStartsUnderADeepTemporaryFolder) {
    ASSERT_TRUE(std::filesystem::exists(ChromiumPath)) << "Debian's chromium package is needed";
    // The folder's own name has 97 characters, so with the client's part added the socket's path
    // is far beyond 107.
    std::filesystem::path deep = std::filesystem::temp_directory_path() / ("wandelcroft-deep-" + std::string(80, 'd'));
    std::filesystem::create_directories(deep);
    const char* given = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::optional<std::string> givenTemporary = given ? std::optional<std::string>(given) : std::nullopt;
    setenv("TMPDIR", deep.c_str(), 1);
    std::string product;
    // A failure becomes the text that the expectation prints, so the variable is restored and the
    // folder removed in either case. The inner scope ends Chromium before that.
    try {
        Chromium chromium;
        product = chromium.call("Browser.getVersion", e2e::jsonObject({}))->getValue<std::string>("product");
    } catch(const std::exception& e) {
        product = std::string("failed: ") + e.what();
    }
    givenTemporary ? setenv("TMPDIR", givenTemporary->c_str(), 1) : unsetenv("TMPDIR");
    std::filesystem::remove_all(deep);
    EXPECT_TRUE(product.find("Chrome/") != std::string::npos) << product;
}

}
}
