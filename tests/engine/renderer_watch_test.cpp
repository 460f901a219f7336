// The watch of a page's renderer, with a page and a Chromium that answer
// when the test says: only a renderer that leaves its question unanswered
// for the hung time while Chromium answers twice has its page ended.

#include "engine_test_support.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "browsers/renderer_watch.hpp"
#include "cef_task.hpp"

namespace enginetest {
namespace {

using namespace std::chrono_literals;

// A page's renderer and its Chromium, whose answers wait for the test
// unless they answer at once. Asked after 200 ms owed, hung after 500 ms.
struct WatchedPage {
    WatchedPage() {
        channel.open([this](const std::string& method, engine::Json, engine::DevToolsClient::Reply onReply, size_t) {
            EXPECT_EQ(method, "Input.dispatchDragEvent");
            questions.push_back(onReply);
            askedAt.push_back(std::chrono::steady_clock::now());
            if(rendererAnswers) {
                onReply(engine::Json::object(), "");
            } else if(answersAfterMs > 0) {
                CefPostDelayedTask(TID_UI, [onReply]() { onReply(engine::Json::object(), ""); }, answersAfterMs);
            }
        }, [this](const std::string& method) { forgotten.push_back(method); });
        watch = std::make_shared<engine::RendererWatch>(
            channel,
            [this](engine::DevToolsClient::Reply onReply) {
                chromiumQuestions.push_back(onReply);
                if(chromiumAnswers) {
                    CefPostTask(TID_UI, [onReply]() { onReply(engine::Json::object(), ""); });
                }
            },
            500ms, [this]() {
                ++hung;
                hungAt = std::chrono::steady_clock::now();
            }, 200ms);
        watch->setWatching(true);
    }

    engine::PageChannel channel;
    std::shared_ptr<engine::RendererWatch> watch;
    bool rendererAnswers = false;
    // Each question answered this long after it was asked (0: not by itself).
    int answersAfterMs = 0;
    bool chromiumAnswers = true;
    std::vector<engine::DevToolsClient::Reply> questions;
    std::vector<std::chrono::steady_clock::time_point> askedAt;
    std::vector<std::string> forgotten;
    std::vector<engine::DevToolsClient::Reply> chromiumQuestions;
    int hung = 0;
    std::chrono::steady_clock::time_point hungAt;
};

TEST(EngineRendererWatch, ARendererThatLeavesItsQuestionUnansweredWhileChromiumAnswersIsFoundHungOnce) {
    WatchedPage page;
    engine::RendererWatch::Debt frame = page.watch->owe();
    ASSERT_TRUE(runUntil([&]() { return page.hung == 1; }, 5));
    EXPECT_EQ(page.questions.size(), 1u);
    EXPECT_EQ(page.chromiumQuestions.size(), 2u);
    idle(1500);
    EXPECT_EQ(page.hung, 1);
}

// Nothing is hung while the renderer answers, nothing owed, or no renderer
// (crashed) is watched; a Chromium that does not answer may be busy.
TEST(EngineRendererWatch, APageIsNotFoundHungUnlessItsRendererAloneLeavesItsQuestionUnanswered) {
    const struct {
        const char* what;
        bool owes;
        bool rendererAnswers;
        bool chromiumAnswers;
        bool watching;
        size_t fewestQuestions;
    } cases[] = {
        {"nothing owed", false, false, true, true, 0},
        {"a renderer that answers, asked again each time", true, true, true, true, 3},
        {"Chromium silent", true, false, false, true, 1},
        {"no renderer watched", true, false, true, false, 0},
    };
    for(const auto& c : cases) {
        WatchedPage page;
        page.rendererAnswers = c.rendererAnswers;
        page.chromiumAnswers = c.chromiumAnswers;
        page.watch->setWatching(c.watching);
        engine::RendererWatch::Debt debt = c.owes ? page.watch->owe() : nullptr;
        idle(1500);
        EXPECT_EQ(page.hung, 0) << c.what;
        EXPECT_GE(page.questions.size(), c.fewestQuestions) << c.what;
        if(c.fewestQuestions == 0) {
            EXPECT_TRUE(page.questions.empty()) << c.what;
        }
    }
}

// An answer paid before the renderer is asked asks nothing; an answer to
// the question that comes between Chromium's two answers keeps the page.
TEST(EngineRendererWatch, AQuestionAnsweredLateButBeforeChromiumsSecondAnswerKeepsThePage) {
    WatchedPage paid;
    paid.watch->owe();
    idle(800);
    EXPECT_TRUE(paid.questions.empty());

    WatchedPage late;
    late.chromiumAnswers = false;
    engine::RendererWatch::Debt input = late.watch->owe();
    ASSERT_TRUE(runUntil([&]() { return late.chromiumQuestions.size() == 1; }, 5));
    late.chromiumQuestions[0](engine::Json::object(), "");
    ASSERT_EQ(late.chromiumQuestions.size(), 2u);
    late.questions.front()(engine::Json::object(), "");
    late.chromiumQuestions[1](engine::Json::object(), "");
    late.rendererAnswers = true;
    input.reset();
    idle(800);
    EXPECT_EQ(late.hung, 0);
}


// A question to a renderer that a new document replaced may never be
// answered (measured, for a commit in another renderer): it is not waited
// on, and the commit counts as an answer. Input that the renderer never
// acknowledges counts on its own, however its questions are answered.
TEST(EngineRendererWatch, ANewDocumentAnswersTheQuestionBeforeItAndUnacknowledgedInputCountsOnItsOwn) {
    WatchedPage committed;
    engine::RendererWatch::Debt navigation = committed.watch->owe();
    ASSERT_TRUE(runUntil([&]() { return committed.questions.size() == 1; }, 5));
    committed.watch->newDocument();
    committed.rendererAnswers = true;
    idle(1500);
    EXPECT_EQ(committed.hung, 0) << "the question to the document before counted";
    EXPECT_GE(committed.questions.size(), 2u) << "the new document's renderer is not asked";

    WatchedPage clicked;
    clicked.rendererAnswers = true;
    engine::RendererWatch::Debt input = clicked.watch->oweInput();
    EXPECT_TRUE(runUntil([&]() { return clicked.hung == 1; }, 5)) << "input unacknowledged by a renderer that answers is not found";

    WatchedPage acknowledged;
    for(int i = 0; i < 15; ++i) {
        engine::RendererWatch::Debt handled = acknowledged.watch->oweInput();
        idle(100);
    }
    EXPECT_EQ(acknowledged.hung, 0) << "input acknowledged in time";
}

// Only something owed throughout the hung time counts: a question left
// unanswered once nothing is owed (a page looping while nobody uses it)
// ends nothing, and counts again from the next thing owed.
TEST(EngineRendererWatch, AQuestionCountsOnlyWhileSomethingIsOwed) {
    WatchedPage page;
    engine::RendererWatch::Debt frame = page.watch->owe();
    ASSERT_TRUE(runUntil([&]() { return page.questions.size() == 1; }, 5));
    frame.reset();
    idle(1000);
    EXPECT_EQ(page.hung, 0);
    engine::RendererWatch::Debt next = page.watch->owe();
    idle(300);
    EXPECT_EQ(page.hung, 0) << "the time nothing was owed counted";
    EXPECT_TRUE(runUntil([&]() { return page.hung == 1; }, 5));
    EXPECT_EQ(page.questions.size(), 1u);
}

// A renderer busy with tasks a little shorter than the hung time answers
// each question at the end of the task it came in: silence counts from the
// question, so it is never ended, however long it is owed something.
// Before, silence counted from its last answer, and the idle time before
// the next question was taken for the renderer's.
TEST(EngineRendererWatch, ARendererThatAnswersEachQuestionWithinTheHungTimeIsNeverEnded) {
    WatchedPage page;
    page.answersAfterMs = 400;
    engine::RendererWatch::Debt frame = page.watch->owe();
    idle(3000);
    EXPECT_EQ(page.hung, 0);
    EXPECT_GE(page.questions.size(), 4u) << "the renderer is not asked again after each answer";
}

// A renderer that has not answered for a while is asked as soon as something
// is owed, and found stopped only once that question has been unanswered
// for the hung time.
TEST(EngineRendererWatch, AStoppedRendererIsFoundTheHungTimeAfterItsQuestion) {
    WatchedPage page;
    idle(300);
    engine::RendererWatch::Debt frame = page.watch->owe();
    ASSERT_TRUE(runUntil([&]() { return page.hung == 1; }, 5));
    ASSERT_EQ(page.askedAt.size(), 1u);
    EXPECT_GE(page.hungAt - page.askedAt.front(), 500ms) << "found before its question was unanswered for the hung time";
}

// The question ends a drag of the user's (measured): nothing is asked while
// a mouse button is held, and the renderer is asked once it is let go.
TEST(EngineRendererWatch, NothingIsAskedWhileTheUserHoldsAButton) {
    WatchedPage page;
    page.rendererAnswers = true;
    page.watch->setButtonsHeld(true);
    engine::RendererWatch::Debt input = page.watch->owe();
    idle(800);
    EXPECT_TRUE(page.questions.empty());
    page.watch->setButtonsHeld(false);
    EXPECT_TRUE(runUntil([&]() { return !page.questions.empty(); }, 5));
    EXPECT_EQ(page.hung, 0);
}

// A question that a new document's renderer will never answer is forgotten
// in the page's session, so that Chromium does not count as owing it.
TEST(EngineRendererWatch, AQuestionLostWithItsDocumentIsForgotten) {
    WatchedPage page;
    engine::RendererWatch::Debt navigation = page.watch->owe();
    ASSERT_TRUE(runUntil([&]() { return page.watch->awaitsAnswer(); }, 5));
    page.watch->newDocument();
    EXPECT_FALSE(page.watch->awaitsAnswer());
    EXPECT_EQ(page.forgotten, std::vector<std::string>{"Input.dispatchDragEvent"});
}

}
}
