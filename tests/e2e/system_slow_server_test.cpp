// A page whose user types the address of a server that takes two minutes to
// answer is waiting, not stopped: the host leaves it alone, with its default
// hung time, and the window shows the server's answer when it comes.

#include "late_server.hpp"
#include "system_ended_pages.hpp"
#include "system_fixture.hpp"
#include "system_typing.hpp"

#include <chrono>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int AnswerSeconds = 120;
// How long the answer may take to show once sent.
constexpr int AnswerShownSeconds = 60;

const Colour Green = {0, 200, 0};
const Colour Purple = {128, 0, 192};

const char* const IdlePage = "<!DOCTYPE html><html><head><title>Idle</title></head><body style=\"margin: 0; background: #00c800\"></body></html>";
const char* const LateAnswer = "<!DOCTYPE html><html><head><title>Late</title></head><body style=\"margin: 0; background: #8000c0\"></body></html>";

class SlowServer : public SystemTest {
protected:
    SlowServer() { site_.setPage("/", IdlePage); }
};

TEST_F(SlowServer, AnIdlePageWhoseUserTypesItsAddressIsNotEndedAndShowsTheAnswerWhenItComes) {
    LateServer server(std::chrono::seconds(AnswerSeconds), LateAnswer, "text/html; charset=utf-8");
    ASSERT_NO_FATAL_FAILURE(startHost());
    Chromium chromium;
    BrowserPage page(chromium);
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
    int barHeight = waitForPageColour(page, ProbeX, ProbeY, Green, Green);
    ASSERT_GT(barHeight, 0);

    enterAddress(page, server.url("/late"));
    ASSERT_TRUE(waitFor([&]() { return server.requests() > 0; }, 60)) << "the server was never asked; the host said:\n" << host_->output();
    ShownOrEnded answer = waitForColourOrEnd(page, *host_, barHeight, Purple, AnswerSeconds + AnswerShownSeconds, Clock::now());
    ASSERT_FALSE(answer.ended) << "the page was ended " << answer.seconds << " s after the server was asked (it answers after " << AnswerSeconds
                               << " s); the host said:\n" << host_->output();
    EXPECT_TRUE(answer.shown) << "the server's answer (sent: " << server.answered() << ") was not shown " << answer.seconds
                              << " s after it was asked; the host said:\n" << host_->output();
}

}
}
