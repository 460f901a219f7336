// Whether a page can go back and forward, asked through a stand-in for the
// page's channel that keeps each question unanswered until the test answers.

#include "browsers/page_history.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace engine {
namespace {

// The replies of the questions sent, in order.
using HeldReplies = std::vector<DevToolsClient::Reply>;

PageChannel channelHolding(std::shared_ptr<HeldReplies> held) {
    PageChannel channel;
    channel.open([held](const std::string&, Json, DevToolsClient::Reply onReply, size_t) { held->push_back(std::move(onReply)); });
    return channel;
}

// What waits for an answer holds the page's browser: were it to wait on for a
// page that has gone, it would keep the browser for as long as the answer
// takes, and for good once Chromium has ended.
TEST(EnginePageHistory, APageThatGoesRunsWhatWaitsForItsAnswerAtOnceAndAsksNoMore) {
    auto held = std::make_shared<HeldReplies>();
    auto history = std::make_shared<PageHistory>(channelHolding(held));
    history->newDocument();
    ASSERT_EQ(held->size(), 1u);
    int ran = 0;
    history->whenAnswered([&]() { ++ran; });
    EXPECT_EQ(ran, 0);

    history->pageGone();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(history->isAsking());
    history->newDocument();
    history->navigatedWithinDocument("fragment");
    EXPECT_EQ(held->size(), 1u) << "a gone page's history was asked";
    history->whenAnswered([&]() { ++ran; });
    EXPECT_EQ(ran, 2);

    // The late answer of the question asked before runs nothing again.
    Json entries = Json::array({Json{{"id", 1}, {"url", "http://a/"}}, Json{{"id", 2}, {"url", "http://b/"}}});
    (*held)[0](Json{{"currentIndex", 1}, {"entries", entries}}, "");
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(held->size(), 1u);
}

}
}
