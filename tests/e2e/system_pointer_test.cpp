// The user's mouse on a page: a drag with the button held selects the dragged
// words (read back through the host's clipboard) and moves a slider; a move
// without a button only hovers; clicks and keys still reach a page after a
// link to a scheme that Chromium hands to the desktop.

#include "system_fixture.hpp"
#include "system_typing.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

namespace e2e {
namespace {

const Colour SiteGreen = {0, 200, 0};
const Colour MarkerBlue = {0, 0, 230};

// A marker block, a line of text and a text field in a monospace font whose
// words stand 52 pixels apart (a word of five letters is 60 pixels wide, one
// of six 72), and a slider that reports, after each mouse move over it has
// been handled, where the move was, the buttons held and its value.
const char* const PointerPage = R"HTML(<!DOCTYPE html>
<html><head><title>Pointer</title><style>
body { margin: 0; background: #00c800; }
#marker { position: absolute; left: 0; top: 0; width: 200px; height: 100px; background: #0000e6; }
p, input { position: absolute; left: 0; margin: 0; padding: 0; border: 0; font: 20px/1 monospace; word-spacing: 40px; }
p { top: 150px; white-space: nowrap; }
input[type=text] { top: 250px; width: 600px; height: 40px; }
input[type=range] { top: 350px; width: 400px; height: 30px; }
</style></head><body>
<div id="marker"></div>
<p>apple banana cherry</p>
<input type="text" value="melon orange peach">
<input type="range" min="0" max="100" value="0" onmousemove="
  const report = '/moved?x=' + event.clientX + '&b=' + event.buttons;
  setTimeout(() => { new Image().src = report + '&v=' + this.value; }, 0);">
</body></html>)HTML";

const int SliderY = 365;
// The slider's thumb at its value 0.
const int ThumbX = 8;

// A mouse move over the slider as the page reported it.
struct SliderMove {
    int x;
    int buttons;
    int value;
};

std::vector<SliderMove> sliderMoves(const TestSite& site) {
    std::vector<SliderMove> ret;
    const std::regex report("GET /moved\\?x=(-?[0-9]+)&b=([0-9]+)&v=([0-9]+)");
    for(const std::string& request : site.requests()) {
        std::smatch match;
        if(std::regex_match(request, match, report)) {
            ret.push_back({std::stoi(match[1].str()), std::stoi(match[2].str()), std::stoi(match[3].str())});
        }
    }
    return ret;
}

// The host's clipboard text as the plug-in's clipboard page shows it, or a
// description of what went wrong.
std::string hostClipboard(int port) try {
    Poco::Net::HTTPClientSession session("127.0.0.1", (Poco::UInt16)port);
    session.setTimeout(Poco::Timespan(120, 0));
    Poco::Net::HTTPRequest get(Poco::Net::HTTPRequest::HTTP_GET, "/clipboard/", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(get);
    Poco::Net::HTTPResponse formResponse;
    std::string page;
    Poco::StreamCopier::copyToString(session.receiveResponse(formResponse), page);
    std::smatch token;
    if(!std::regex_search(page, token, std::regex("name=\"csrftoken\" value=\"([0-9A-Za-z]+)\""))) {
        return "no token in: " + page;
    }

    Poco::Net::HTMLForm form;
    form.set("mode", "get");
    form.set("csrftoken", token[1].str());
    Poco::Net::HTTPRequest post(Poco::Net::HTTPRequest::HTTP_POST, "/clipboard/", Poco::Net::HTTPMessage::HTTP_1_1);
    form.prepareSubmit(post);
    form.write(session.sendRequest(post));
    Poco::Net::HTTPResponse response;
    std::string answer;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), answer);
    std::smatch text;
    if(!std::regex_search(answer, text, std::regex("<textarea name=\"text\">\n([^<]*)</textarea>"))) {
        return "no text in: " + answer;
    }
    return text[1].str();
} catch(const Poco::Exception& error) {
    return "no answer: " + error.displayText();
}

class UserPointer : public SystemTest {
protected:
    UserPointer() { site_.setPage("/", PointerPage); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startHost());
        page_.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
        barHeight_ = waitForPageColour(page_, 100, 50, MarkerBlue, SiteGreen);
    }

    // Moves the mouse to a place of the site's page and waits until the
    // plug-in's page has sent the move on, so that a later button event
    // cannot overtake it.
    void moveTo(int x, int y, bool leftHeld) {
        page_.moveMouse(x, barHeight_ + y, leftHeld);
        ASSERT_TRUE(waitFor([&]() { return page_.evaluate("mouseMoved").toString() == "false"; })) << host_->output();
    }

    // Presses the left button at fromX, moves it to toX in steps with the
    // button held, and lets it go there.
    void drag(int fromX, int toX, int y) {
        page_.pressLeft(fromX, barHeight_ + y);
        for(int x = fromX + 48; x < toX; x += 48) {
            ASSERT_NO_FATAL_FAILURE(moveTo(x, y, true));
        }
        ASSERT_NO_FATAL_FAILURE(moveTo(toX, y, true));
        page_.releaseLeft(toX, barHeight_ + y);
    }

    Chromium chromium_;
    BrowserPage page_{chromium_};
    int barHeight_ = 0;
};

struct TextDrag {
    const char* name;
    int y;
    const char* copied;
};

// From the first word's first letter into the gap after the second word.
const TextDrag TextDrags[] = {
    {"page text", 160, "apple banana"},
    {"text field", 270, "melon orange"},
};

TEST_F(UserPointer, ADragOverTextSelectsExactlyTheDraggedWords) {
    for(const TextDrag& textDrag : TextDrags) {
        SCOPED_TRACE(textDrag.name);
        ASSERT_NO_FATAL_FAILURE(drag(2, 196, textDrag.y));
        pressWithControl(page_, 'c');
        std::string copied;
        EXPECT_TRUE(waitFor([&]() {
            copied = hostClipboard(port_);
            return copied == textDrag.copied;
        })) << "copied: \"" << copied << "\"\n" << host_->output();
    }
}

TEST_F(UserPointer, AMoveWithoutAButtonHoversAndADragMovesTheSlider) {
    ASSERT_NO_FATAL_FAILURE(moveTo(ThumbX, SliderY, false));
    ASSERT_NO_FATAL_FAILURE(moveTo(200, SliderY, false));
    // Each report is a request of its own, so they may reach the site in any order.
    ASSERT_TRUE(waitFor([&]() {
        std::vector<SliderMove> moves = sliderMoves(site_);
        return std::any_of(moves.begin(), moves.end(), [](const SliderMove& move) { return move.x >= 190; });
    })) << host_->output();
    for(const SliderMove& move : sliderMoves(site_)) {
        EXPECT_EQ(move.buttons, 0) << "a hover at x " << move.x;
        EXPECT_EQ(move.value, 0) << "a hover at x " << move.x;
    }
    size_t hovers = sliderMoves(site_).size();

    ASSERT_NO_FATAL_FAILURE(drag(ThumbX, 200, SliderY));
    // The drag's move at its end: not always the last report, as the host
    // moves the mouse once more after the release, without a button.
    SliderMove dragged{};
    EXPECT_TRUE(waitFor([&]() {
        std::vector<SliderMove> moves = sliderMoves(site_);
        auto found = std::find_if(moves.begin() + (long)hovers, moves.end(),
                                  [](const SliderMove& move) { return move.x >= 190 && move.buttons == 1; });
        dragged = found != moves.end() ? *found : dragged;
        return found != moves.end();
    })) << host_->output();
    EXPECT_GT(dragged.value, 30);
    EXPECT_LT(dragged.value, 70);
}


// A link to a scheme that no browser loads (the blue block), on a page that
// reports every press and key to the site.
const char* const LinkAwayPage = R"HTML(<!DOCTYPE html>
<html><head><title>Away</title><style>
body { margin: 0; background: #00c800; }
#away { position: absolute; left: 0; top: 0; width: 200px; height: 100px; background: #0000e6; }
</style></head><body>
<a id="away" href="foo:bar"></a>
<script>
addEventListener('mousedown', e => { new Image().src = '/down?x=' + e.clientX + '&y=' + e.clientY; });
addEventListener('keydown', e => { new Image().src = '/key?k=' + e.key; });
</script></body></html>)HTML";

struct Binary {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
};

const Binary Binaries[] = {
    {"HeadlessShell", {}},
    {"Chromium", {{"WANDELCROFT_CHROMIUM", "/usr/lib/chromium/chromium"}, {"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}},
};

void PrintTo(const Binary& binary, std::ostream* out) {
    *out << binary.name;
}

class LinkToAnotherScheme : public SystemTest, public testing::WithParamInterface<Binary> {
protected:
    LinkToAnotherScheme() { site_.setPage("/", LinkAwayPage); }
};

// Chromium deals with the link some time after the click (the full binary
// first asks the desktop about the scheme), so presses and keys are tried
// right away and for a while after it.
TEST_P(LinkToAnotherScheme, LaterClicksAndKeysStillReachThePage) {
    ASSERT_NO_FATAL_FAILURE(startHost({}, GetParam().environment));
    Chromium chromium;
    BrowserPage page(chromium);
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
    int barHeight = waitForPageColour(page, 100, 50, MarkerBlue, SiteGreen);

    page.click(100, barHeight + 50);
    ASSERT_TRUE(waitFor([&]() { return site_.received("GET /down?x=100&y=50"); })) << host_->output();
    for(int attempt = 0; attempt < 5; ++attempt) {
        const int x = 300 + attempt;
        page.click(x, barHeight + 200);
        ASSERT_TRUE(waitFor([&]() { return site_.received("GET /down?x=" + std::to_string(x) + "&y=200"); }, 30))
            << "attempt " << attempt << "\n" << host_->output();
        const char letter = (char)('a' + attempt);
        typeText(page, std::string(1, letter));
        ASSERT_TRUE(waitFor([&]() { return site_.received(std::string("GET /key?k=") + letter); }, 30))
            << "attempt " << attempt << "\n" << host_->output();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, LinkToAnotherScheme, testing::ValuesIn(Binaries));

}
}
