/*
 * Tests OvraContext, the host's side of the Ovra plug-in interface, with loaded plug-in libraries.
 * The tests call the static callbacks directly, as a plug-in would, and RecordingHandler notes
 * what arrives as text. A SimulatedPump makes the thread count as running the plug-in's event
 * pump, which window callbacks require. A context is pending until start(), then running, and ends
 * with shutdown(). The death tests break one rule of state, thread, window or value and expect the
 * process to end with the message for it.
 */
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cef_task.hpp"
#include "ovra_context_test_support.hpp"
#include "timeout.hpp"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// These are globals because the plug-in's function table holds plain function pointers, which
// cannot carry state of their own.
std::atomic<int> pumpCount;
OvraPluginAPI_pumpEvents_Func realPumpEvents;
// Runs inside each counted pump, before the plug-in's own function; empty when a test needs
// nothing extra.
std::function<void()> duringPump;

void countingPumpEvents(OvraPluginAPI_Context* ctx) {
    // Counted before the hook runs, so a hook reads 1 during the first pump.
    ++pumpCount;
    if(duringPump) {
        duringPump();
    }
    realPumpEvents(ctx);
}

// Call it once for a function table. A second call would store the counting function as the real
// one, and it would then call itself without end.
void countPumps(OvraPlugin& plugin) {
    pumpCount = 0;
    duringPump = nullptr;
    realPumpEvents = plugin.apiFuncs_->pumpEvents;
    plugin.apiFuncs_->pumpEvents = countingPumpEvents;
}

void quitLater() {
    // Posted rather than called, so tasks that are already queued run before the loop ends.
    postTask([]() { CefQuitMessageLoop(); });
}

// Copies the text and returns the memory to the plug-in's own free(), which has to match the
// allocator it came from. The text must not be null.
std::string takePluginText(OvraPlugin& plugin, char* text) {
    std::string ret(text);
    plugin.apiFuncs_->free(text);
    return ret;
}

}

TEST_F(OvraContextTest, Lifecycle_StartPumpsShutdownReportsThenDestroyUnloads) {
    startContext();
    EXPECT_EQ(context_->pluginNavigationControlSupport(), std::optional<bool>(true));
    // Counting starts after the context is running, so the pumps found below belong to the time
    // from here to the end of the shutdown.
    countPumps(*plugin_);
    shutdownAndWait();
    EXPECT_GT(pumpCount.load(), 0);
    EXPECT_THAT(handler_->events, ElementsAre("shutdownComplete"));

    // The weak pointer watches the library object without keeping it alive. Once the fixture's
    // pointer is gone, the context holds the last reference, and destroying the context must
    // release it.
    std::weak_ptr<OvraPlugin> weakPlugin = plugin_;
    plugin_.reset();
    CaptureStderr();
    context_.reset();
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(" -- Destroying ambertallow plugin context\n"));
    EXPECT_TRUE(weakPlugin.expired());
}

TEST_F(OvraContextTest, UnstartedContext_DestroyedThenTheLibraryUnloaded) {
    context_ = makeContext();
    std::weak_ptr<OvraPlugin> weakPlugin = plugin_;
    plugin_.reset();
    // Even a context that was never started keeps its library loaded.
    EXPECT_FALSE(weakPlugin.expired());
    CaptureStderr();
    context_.reset();
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(" -- Destroying ambertallow plugin context\n"));
    EXPECT_TRUE(weakPlugin.expired());
}

TEST_F(OvraContextTest, InitRefused_WritesThePluginsReasonAndGivesNull) {
    std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(AMBERTALLOW_PLUGIN_PATH);
    CaptureStderr();
    // An unknown option makes the plug-in refuse. The host passes the reason on through the error
    // output and returns null.
    std::shared_ptr<OvraContext> context = OvraContext::init(plugin, {{"no-such-option", "1"}});
    std::string err = GetCapturedStderr();
    EXPECT_FALSE(context);
    EXPECT_EQ(err, "ERROR: Ovra plugin " AMBERTALLOW_PLUGIN_PATH " initialization failed: Unrecognized option 'no-such-option'\n");
}

TEST_F(OvraContextTest, Init_HandsTheOptionsInOrderAndTheProgramName) {
    // This plug-in refuses both attempts below and repeats the program name and the options in its
    // reason, which makes the values it was given visible.
    std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(TEST_PLUGIN_MINIMAL_PATH);
    const std::string failed = "ERROR: Ovra plugin " TEST_PLUGIN_MINIMAL_PATH " initialization failed: no context for Wandelcroft, given ";
    CaptureStderr();
    EXPECT_FALSE(OvraContext::init(plugin, {}));
    EXPECT_EQ(GetCapturedStderr(), failed + "no options\n");
    CaptureStderr();
    // b stands before a to show that the options are not sorted, and the value x=1 shows that an
    // equals sign in a value does no harm.
    EXPECT_FALSE(OvraContext::init(plugin, {{"b", "2"}, {"a", "x=1"}}));
    EXPECT_EQ(GetCapturedStderr(), failed + "b=2 a=x=1\n");
}

TEST_F(OvraContextTest, ManyWakeUpsFromOtherThreads_OnePumpTask) {
    startContext();
    countPumps(*plugin_);
    std::vector<std::thread> threads;
    for(int t = 0; t < 8; ++t) {
        // Eight threads with 1000 calls each give 8000 wake-ups before the message loop runs, and
        // they must merge into a single pump task.
        threads.emplace_back([this]() {
            for(int i = 0; i < 1000; ++i) {
                OvraContext::eventNotifyCallback(context_.get());
            }
        });
    }
    for(std::thread& thread : threads) {
        thread.join();
    }
    // Queued after the threads have ended, so the quit task comes behind the pump task and that
    // pump is counted.
    quitLater();
    runMessageLoop();
    EXPECT_EQ(pumpCount.load(), 1);
}

TEST_F(OvraContextTest, WakeUpDuringPump_GivesOneMorePumpAfterIt) {
    startContext();
    countPumps(*plugin_);
    duringPump = [this]() {
        if(pumpCount == 1) {
            // Joining the thread makes sure that the wake-up arrives while the first pump is still
            // running. It must not be lost as already handled but lead to a second pump.
            std::thread([this]() { OvraContext::eventNotifyCallback(context_.get()); }).join();
        } else {
            quitLater();
        }
    };
    OvraContext::eventNotifyCallback(context_.get());
    runMessageLoop();
    EXPECT_EQ(pumpCount.load(), 2);
    // The hook captures this, so it is removed before the fixture goes away.
    duringPump = nullptr;
}

TEST_F(OvraContextTest, PendingContext_PumpTaskCallsNothing) {
    context_ = makeContext();
    countPumps(*plugin_);
    // A wake-up may arrive before start(). The task it posts finds the context pending and must
    // leave the plug-in's pump function alone.
    OvraContext::eventNotifyCallback(context_.get());
    quitLater();
    runMessageLoop();
    EXPECT_EQ(pumpCount.load(), 0);
}

TEST_F(OvraContextTest, Callbacks_ReachTheHandlerWithTheirValues) {
    startContext();
    openWindow(7);
    handler_->events.clear();
    // Compared again after the calls, to show that no callback leaves a reference to the context
    // behind.
    long references = context_.use_count();
    {
        SimulatedPump pump(context_.get());
        // Width 20000 is cut to 16384, while height 300 passes unchanged.
        OvraContext::resizeWindowCallback(context_.get(), 7, 20000, 300);
        OvraContext::mouseDownCallback(context_.get(), 7, 1, 2, 7);
        OvraContext::mouseUpCallback(context_.get(), 7, 1, 2, 0);
        OvraContext::mouseMoveCallback(context_.get(), 7, -3, 4);
        OvraContext::mouseDoubleClickCallback(context_.get(), 7, 5, 6, 1);
        OvraContext::mouseWheelCallback(context_.get(), 7, 1, 2, -120, 120);
        OvraContext::mouseLeaveCallback(context_.get(), 7, 9, 9);
        OvraContext::keyDownCallback(context_.get(), 7, -5);
        OvraContext::keyUpCallback(context_.get(), 7, 65);
        OvraContext::loseFocusCallback(context_.get(), 7);
        OvraContext::navigateCallback(context_.get(), 7, -1);
        OvraContext::navigateCallback(context_.get(), 7, 0);
        OvraContext::navigateCallback(context_.get(), 7, 1);
        // The byte \xff is not valid UTF-8 and is dropped from the address, as is the lone \xc3
        // from the clipboard text below.
        OvraContext::navigateWindowToURICallback(context_.get(), 7, "http://a\xff.example/");
        OvraContext::copyToClipboardCallback(context_.get(), "x\xc3y");
        EXPECT_EQ(OvraContext::requestClipboardContentCallback(context_.get()), 1);
        OvraContext::zoomInputCallback(context_.get(), 7, OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_IN);
        OvraContext::zoomInputCallback(context_.get(), 7, OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_OUT);
        OvraContext::zoomInputCallback(context_.get(), 7, OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_RESET);
        EXPECT_EQ(takePluginText(*plugin_, OvraContext::createWindowTitleCallback(context_.get(), 7)), "Title of 7");
        // Comes last, because a callback for a window that is not open ends the process.
        OvraContext::closeWindowCallback(context_.get(), 7);
    }
    EXPECT_EQ(context_.use_count(), references);
    EXPECT_THAT(handler_->events, ElementsAre(
        "resizeWindow 7 16384 300", "mouseDown 7 1 2 7", "mouseUp 7 1 2 0", "mouseMove 7 -3 4",
        "mouseDoubleClick 7 5 6 1", "mouseWheel 7 1 2 -120 120", "mouseLeave 7 9 9", "keyDown 7 -5", "keyUp 7 65",
        "loseFocus 7", "navigate 7 -1", "navigate 7 0", "navigate 7 1", "navigateToURI 7 http://a.example/",
        "copyToClipboard xy", "requestClipboardContent", "zoomIn 7", "zoomOut 7", "zoomReset 7",
        "windowTitleQuery 7", "closeWindow 7"));
}

TEST_F(OvraContextTest, CreateWindow_RefusalGivesTheReasonInPluginMemory) {
    startContext();
    SimulatedPump pump(context_.get());
    char* msg = nullptr;
    // The handler has neither a window number nor a reason to give yet, so the result is 0 and the
    // message is the default text.
    EXPECT_EQ(OvraContext::createWindowCallback(context_.get(), &msg), 0u);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(takePluginText(*plugin_, msg), "Unknown reason");

    handler_->refusalReason = "Too many windows";
    msg = nullptr;
    EXPECT_EQ(OvraContext::createWindowWithURICallback(context_.get(), &msg, "http://b.example/"), 0u);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(takePluginText(*plugin_, msg), "Too many windows");
    // The message pointer may be null; the refusal is then told by the 0 alone.
    EXPECT_EQ(OvraContext::createWindowCallback(context_.get(), nullptr), 0u);

    // With a number from the handler the call succeeds, and the message pointer stays null.
    handler_->nextWindow = 3;
    msg = nullptr;
    EXPECT_EQ(OvraContext::createWindowWithURICallback(context_.get(), &msg, "http://c.example/"), 3u);
    EXPECT_EQ(msg, nullptr);
    EXPECT_THAT(handler_->events, ElementsAre("createWindow (none)", "createWindow http://b.example/", "createWindow (none)", "createWindow http://c.example/"));
}

namespace {

// Keeps the pointer and not the pixels, so a test can tell whether the image was passed through or
// copied.
struct ReceivedImage {
    const uint8_t* pixels = nullptr;
    size_t width = 0;
    size_t height = 0;
    size_t pitch = 0;
};

void receiveImage(void* data, const uint8_t* pixels, size_t width, size_t height, size_t pitch) {
    *static_cast<ReceivedImage*>(data) = {pixels, width, height, pitch};
}

}

TEST_F(OvraContextTest, FetchWindowImage_PixelsPassStraightThrough) {
    startContext();
    openWindow(7);
    // Two rows with a pitch of 3 pixels at 4 bytes each make 24 bytes; the image itself is only 2
    // pixels wide.
    uint8_t pixels[4 * 6] = {};
    handler_->imageSupplier = [&](const auto& putImage) { putImage(pixels, 2, 2, 3); };
    ReceivedImage received;
    SimulatedPump pump(context_.get());
    OvraContext::fetchWindowImageCallback(context_.get(), 7, receiveImage, &received);
    EXPECT_EQ(received.pixels, pixels);
    EXPECT_EQ(received.width, 2u);
    EXPECT_EQ(received.height, 2u);
    EXPECT_EQ(received.pitch, 3u);
}

namespace {

struct QualityAnswer {
    int32_t result;
    std::string list;
    size_t index;
};

// The answer that answerQualityQuery() gives next; a test sets it before it asks the context.
QualityAnswer qualityAnswer;
OvraPluginAPI_malloc_Func pluginMalloc;

int32_t answerQualityQuery(OvraPluginAPI_Context*, uint64_t, char** list, size_t* current) {
    *current = qualityAnswer.index;
    // With answer 0 the list points to a string literal, so a host that tried to free it would
    // fail here. For other answers the list is allocated with the plug-in's malloc.
    if(qualityAnswer.result == 0) {
        *list = const_cast<char*>("10\n");
        return 0;
    }
    *list = createPluginMallocString(qualityAnswer.list, pluginMalloc);
    return qualityAnswer.result;
}

}

// Starts with window 7 open and puts answerQualityQuery() in the place of the plug-in's own query.
class OvraContextQualityTest : public OvraContextTest {
protected:
    void SetUp() override {
        startContext();
        openWindow(7);
        // Kept in a global because answerQualityQuery() has no way to reach the plug-in.
        pluginMalloc = plugin_->apiFuncs_->malloc;
        plugin_->apiFuncs_->windowQualitySelectorQuery = answerQualityQuery;
    }
};

TEST_F(OvraContextQualityTest, LabelsAndIndex_Returned) {
    // Each label ends with a line break, and the index counts from 0, so 2 means PNG.
    qualityAnswer = {1, "10\n11\nPNG\n", 2};
    auto answer = context_->windowQualitySelectorQuery(7);
    ASSERT_TRUE(answer);
    EXPECT_THAT(answer->first, ElementsAre("10", "11", "PNG"));
    EXPECT_EQ(answer->second, 2u);
}

TEST_F(OvraContextQualityTest, AnswerZero_NoSelectorWhateverTheOutputs) {
    qualityAnswer = {0, "10\n", 0};
    EXPECT_FALSE(context_->windowQualitySelectorQuery(7));
}

struct BadQualityCase {
    std::string list;
    size_t index;
    std::string message;
};

// GoogleTest finds this function by its name and uses it to describe a failing case.
void PrintTo(const BadQualityCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.list) << " at " << c.index;
}

class OvraContextBadQualityDeathTest : public OvraContextQualityTest, public testing::WithParamInterface<BadQualityCase> {};

TEST_P(OvraContextBadQualityDeathTest, IsFatal) {
    // The threadsafe style starts the test program anew for the dying statement instead of only
    // forking, because a forked copy of a process with several threads keeps just one of them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qualityAnswer = {1, GetParam().list, GetParam().index};
    EXPECT_DEATH(context_->windowQualitySelectorQuery(7), GetParam().message);
}

// Each case breaks one rule. Every label, the last one too, ends with a line break and has one to
// three characters with codes from 33 to 126, so the space in "1 " with code 32 is refused. There
// must be at least one label, and the index must be below their number: with one label, index 1 is
// too high.
INSTANTIATE_TEST_SUITE_P(Cases, OvraContextBadQualityDeathTest, testing::Values(
    BadQualityCase{"10\n11", 0, "Requirement 'j < labelStr.size\\(\\)' failed"},
    BadQualityCase{"1000\n", 0, "Requirement 'len >= \\(size_t\\)1 && len <= \\(size_t\\)3' failed"},
    BadQualityCase{"\n10\n", 0, "Requirement 'len >= \\(size_t\\)1 && len <= \\(size_t\\)3' failed"},
    BadQualityCase{"10\n\n", 0, "Requirement 'len >= \\(size_t\\)1 && len <= \\(size_t\\)3' failed"},
    BadQualityCase{"", 0, "Requirement '!labels.empty\\(\\)' failed"},
    BadQualityCase{"10\n", 1, "Requirement 'currentQuality < labels.size\\(\\)' failed"},
    BadQualityCase{"1 \n", 0, "Requirement '\\(int\\)c >= 33 && \\(int\\)c <= 126' failed"},
    BadQualityCase{"\xc3\xa4\n", 0, "Requirement '\\(int\\)c >= 33 && \\(int\\)c <= 126' failed"}
));

// The callback rules: each breach ends the host.

class OvraContextDeathTest : public OvraContextTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(OvraContextDeathTest, NullCallbackData_EvenForEventNotify) {
    // The event notification may come outside a pump, but the rule about the callback data holds
    // for it as well.
    EXPECT_DEATH(OvraContext::eventNotifyCallback(nullptr), "Ovra plugin sent unexpected NULL pointer as callback data");
    EXPECT_DEATH(OvraContext::mouseMoveCallback(nullptr, 1, 0, 0), "Ovra plugin sent unexpected NULL pointer as callback data");
}

TEST_F(OvraContextDeathTest, CallbackOutsideThePump_BreaksTheThreadRule) {
    startContext();
    openWindow(7);
    const char* message = "Ovra plugin unexpectedly called a callback in a thread that is not currently executing ovraPluginAPI_pumpEvents";
    // This is the right thread, but it is not inside a pump.
    EXPECT_DEATH(OvraContext::mouseMoveCallback(context_.get(), 7, 0, 0), message);
    EXPECT_DEATH(std::thread([this]() { OvraContext::mouseMoveCallback(context_.get(), 7, 0, 0); }).join(), message);
    std::shared_ptr<OvraContext> other = makeContext();
    // Being inside a pump is not enough: it has to be the pump of the context that the callback
    // names.
    EXPECT_DEATH({
        SimulatedPump pump(other.get());
        OvraContext::mouseMoveCallback(context_.get(), 7, 0, 0);
    }, message);
}

TEST_F(OvraContextDeathTest, HandlerException_PanicsAtTheBoundary) {
    startContext();
    openWindow(7);
    SimulatedPump pump(context_.get());
    // The text of a standard exception is added to the message.
    handler_->onKeyDown = []() { throw std::runtime_error("key trouble"); };
    EXPECT_DEATH(OvraContext::keyDownCallback(context_.get(), 7, 65), "Unhandled exception traversing the ovra plugin API: key trouble\n");
    // A thrown int has no text, so the message ends after the general part. This check also covers
    // the source position written in front of it.
    handler_->onKeyDown = []() { throw 5; };
    EXPECT_DEATH(OvraContext::keyDownCallback(context_.get(), 7, 65), "ovra_context\\.cpp:[0-9]+: Unhandled exception traversing the ovra plugin API\n");
}

// A call, or a short run of calls, that has to end the process, together with the message expected
// from it.
struct BrokenCallbackCase {
    std::function<void(OvraContext*, RecordingHandler&)> call;
    std::string message;
};

// The call itself cannot be printed in a useful way, so a case is shown by its message.
void PrintTo(const BrokenCallbackCase& c, std::ostream* os) {
    *os << c.message;
}

class OvraContextBrokenCallbackDeathTest : public OvraContextDeathTest, public testing::WithParamInterface<BrokenCallbackCase> {};

TEST_P(OvraContextBrokenCallbackDeathTest, IsFatal) {
    startContext();
    openWindow(7);
    // Window 7 is already open, so the case that creates a window is given a number that is in
    // use.
    handler_->nextWindow = 7;
    // The pump is simulated so that the thread rule holds and only the rule of the case is broken.
    // The last case depends on it, as it makes a host call that is forbidden during a pump.
    SimulatedPump pump(context_.get());
    EXPECT_DEATH(GetParam().call(context_.get(), *handler_), GetParam().message);
}

namespace {

// One fetch has to supply exactly one image; the second call here breaks that, and a handler
// without a supplier gives the opposite case.
void putImageTwice(const std::function<void(const uint8_t*, size_t, size_t, size_t)>& putImage) {
    static uint8_t pixel[4];
    putImage(pixel, 1, 1, 1);
    putImage(pixel, 1, 1, 1);
}

void fetchImage(OvraContext* context, std::function<void(const std::function<void(const uint8_t*, size_t, size_t, size_t)>&)> supplier, RecordingHandler& handler) {
    handler.imageSupplier = std::move(supplier);
    ReceivedImage received;
    OvraContext::fetchWindowImageCallback(context, 7, receiveImage, &received);
}

}

// The cases cover a window that is not open, closing twice, a number in use, zero sizes, values
// outside their range, an upload outside upload mode, null pointers, and an image supplied twice
// or not at all. The null checks in uploadFile come before the check of the upload mode, as window
// 7 is not in that mode in any of the three cases.
INSTANTIATE_TEST_SUITE_P(Cases, OvraContextBrokenCallbackDeathTest, testing::Values(
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::mouseMoveCallback(c, 8, 0, 0); }, "Requirement 'self->openWindows_.count\\(window\\)' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::closeWindowCallback(c, 7); OvraContext::closeWindowCallback(c, 7); }, "Requirement 'self->openWindows_.erase\\(window\\)' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::createWindowCallback(c, nullptr); }, "Requirement 'self->openWindows_.insert\\(window\\).second' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::resizeWindowCallback(c, 7, 0, 300); }, "Requirement 'width' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::resizeWindowCallback(c, 7, 300, 0); }, "Requirement 'height' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::navigateCallback(c, 7, 2); }, "Requirement 'direction >= -1 && direction <= 1' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::zoomInputCallback(c, 7, (OvraPluginAPI_ZoomInputCommand)3); }, "Requirement 'command == OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_RESET' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::cancelFileUploadCallback(c, 7); }, "Requirement 'self->uploadModeWindows_.erase\\(window\\)' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::uploadFileCallback(c, 7, "a", "/tmp/a", [](void*) {}, nullptr); }, "Requirement 'self->uploadModeWindows_.erase\\(window\\)' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::uploadFileCallback(c, 7, "a", nullptr, [](void*) {}, nullptr); }, "Requirement 'path != nullptr' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::uploadFileCallback(c, 7, "a", "/tmp/a", nullptr, nullptr); }, "Requirement 'cleanup != nullptr' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { OvraContext::copyToClipboardCallback(c, nullptr); }, "Requirement 'text != nullptr' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler& h) { fetchImage(c, putImageTwice, h); }, "Requirement '!putImageCalled' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { ReceivedImage r; OvraContext::fetchWindowImageCallback(c, 7, receiveImage, &r); }, "Requirement 'putImageCalled' failed"},
    BrokenCallbackCase{[](OvraContext* c, RecordingHandler&) { c->notifyWindowViewChanged(7); }, "Requirement 'threadActivePumpEventsContext == nullptr' failed"}
));

TEST_F(OvraContextDeathTest, StateRules_StartTwiceShutdownBeforeStartCallAfterShutdown) {
    context_ = makeContext();
    // The context is still pending, so both calls are refused by the check of the state.
    EXPECT_DEATH(context_->shutdown(), "Requirement 'state_ == Running' failed");
    EXPECT_DEATH(context_->notifyWindowViewChanged(7), "Requirement 'state_ == Running' failed");
    startContext();
    EXPECT_DEATH(context_->start(handler_), "Requirement 'state_ == Pending' failed");
    // The statement runs in a child process, so the first shutdown() does not touch the context
    // here, which is still running for shutdownAndWait() below.
    EXPECT_DEATH(context_->shutdown(); context_->shutdown(), "Requirement '!shutdownPending_' failed");
    shutdownAndWait();
    EXPECT_DEATH(context_->putClipboardContent("x"), "Requirement 'state_ == Running' failed");
    // The notification is accepted while a context is pending, but once the shutdown is complete
    // it is fatal too.
    EXPECT_DEATH(OvraContext::eventNotifyCallback(context_.get()), "Requirement '!self->shutdownCompleteFlag_.load\\(\\)' failed");
}

// The context keeps its own sets of open windows and of windows in upload mode, and the host's
// calls are checked against them just as the plug-in's are.
TEST_F(OvraContextDeathTest, HostCallsCheckTheMirror) {
    startContext();
    openWindow(7);
    EXPECT_DEATH(context_->closeWindow(8), "Requirement 'openWindows_.erase\\(window\\)' failed");
    EXPECT_DEATH(context_->cancelFileUpload(7), "Requirement 'uploadModeWindows_.erase\\(window\\)' failed");
    EXPECT_DEATH(context_->setWindowCursor(7, CursorTypeCount), "Requirement 'cursor == NormalCursor' failed");
    std::string msg;
    // A new popup needs a number other than 0 that is not in use, so 0 and the open window 7 are
    // refused. In the last call 9 would be free, but the parent 8 is not open.
    EXPECT_DEATH(context_->createPopupWindow(7, 0, msg), "Requirement 'popupWindow' failed");
    EXPECT_DEATH(context_->createPopupWindow(7, 7, msg), "Requirement '!openWindows_.count\\(popupWindow\\)' failed");
    EXPECT_DEATH(context_->createPopupWindow(8, 9, msg), "Requirement 'openWindows_.count\\(parentWindow\\)' failed");
}
