/*
 * Drives a real OvraContext for tests: a handler turns each callback into a text line in events, a
 * scope marks a context as being pumped, and a fixture starts and stops one context. Tests preset
 * handler fields such as nextWindow, provoke a callback, then compare the lines. Shutdown is a
 * handshake: the fixture calls shutdown and runs the message loop, and the handler's completion
 * callback quits that loop.
 */
#include "ovra_context_test_support.hpp"

#include "cef_task.hpp"
#include "common.hpp"

namespace {

std::string joined(const std::vector<std::string>& parts) {
    std::string ret;
    for(const std::string& part : parts) {
        // The space goes in only once ret has text, so {"mouseMove", "7"} gives "mouseMove 7",
        // while an empty last part still leaves a trailing space.
        ret += (ret.empty() ? "" : " ") + part;
    }
    return ret;
}

template <typename... T>
std::string line(const char* name, const T&... args) {
    return joined({name, toString(args)...});
}

}

// The request is recorded even when refused, and a missing URI reads "(none)" to differ from an
// empty one. nextWindow is returned in both cases, so a refusing test has to set both fields to
// suit.
uint64_t RecordingHandler::onOvraContextCreateWindowRequest(std::string& reason, std::optional<std::string> uri) {
    events.push_back(line("createWindow", uri.value_or("(none)")));
    if(refusalReason) {
        reason = *refusalReason;
    }
    return nextWindow;
}

void RecordingHandler::onOvraContextCloseWindow(uint64_t window) { events.push_back(line("closeWindow", window)); }
void RecordingHandler::onOvraContextResizeWindow(uint64_t window, size_t width, size_t height) { events.push_back(line("resizeWindow", window, width, height)); }

void RecordingHandler::onOvraContextFetchWindowImage(uint64_t window, std::function<void(const uint8_t*, size_t, size_t, size_t)> putImage) {
    events.push_back(line("fetchWindowImage", window));
    if(imageSupplier) {
        imageSupplier(putImage);
    }
}

void RecordingHandler::onOvraContextMouseDown(uint64_t window, int x, int y, int button) { events.push_back(line("mouseDown", window, x, y, button)); }
void RecordingHandler::onOvraContextMouseUp(uint64_t window, int x, int y, int button) { events.push_back(line("mouseUp", window, x, y, button)); }
void RecordingHandler::onOvraContextMouseMove(uint64_t window, int x, int y) { events.push_back(line("mouseMove", window, x, y)); }
void RecordingHandler::onOvraContextMouseDoubleClick(uint64_t window, int x, int y, int button) { events.push_back(line("mouseDoubleClick", window, x, y, button)); }
void RecordingHandler::onOvraContextMouseWheel(uint64_t window, int x, int y, int dx, int dy) { events.push_back(line("mouseWheel", window, x, y, dx, dy)); }
void RecordingHandler::onOvraContextMouseLeave(uint64_t window, int x, int y) { events.push_back(line("mouseLeave", window, x, y)); }

void RecordingHandler::onOvraContextKeyDown(uint64_t window, int key) {
    events.push_back(line("keyDown", window, key));
    // Runs after the event is stored, so the hook finds this key press already in events.
    if(onKeyDown) {
        onKeyDown();
    }
}

void RecordingHandler::onOvraContextKeyUp(uint64_t window, int key) { events.push_back(line("keyUp", window, key)); }
void RecordingHandler::onOvraContextLoseFocus(uint64_t window) { events.push_back(line("loseFocus", window)); }
void RecordingHandler::onOvraContextNavigate(uint64_t window, int direction) { events.push_back(line("navigate", window, direction)); }
void RecordingHandler::onOvraContextNavigateToURI(uint64_t window, std::string uri) { events.push_back(line("navigateToURI", window, uri)); }
void RecordingHandler::onOvraContextCopyToClipboard(std::string text) { events.push_back(line("copyToClipboard", text)); }
void RecordingHandler::onOvraContextRequestClipboardContent() { events.push_back("requestClipboardContent"); }

void RecordingHandler::onOvraContextUploadFile(uint64_t window, std::shared_ptr<CompletedUpload> file) {
    events.push_back(line("uploadFile", window));
    // Shares ownership, so the handler keeps the file alive after the callback returns, until
    // another upload replaces it.
    upload = std::move(file);
}

void RecordingHandler::onOvraContextCancelFileUpload(uint64_t window) { events.push_back(line("cancelFileUpload", window)); }

std::string RecordingHandler::onOvraContextWindowTitleQuery(uint64_t window) {
    events.push_back(line("windowTitleQuery", window));
    return "Title of " + toString(window);
}

void RecordingHandler::onOvraContextZoomIn(uint64_t window) { events.push_back(line("zoomIn", window)); }
void RecordingHandler::onOvraContextZoomOut(uint64_t window) { events.push_back(line("zoomOut", window)); }
void RecordingHandler::onOvraContextZoomReset(uint64_t window) { events.push_back(line("zoomReset", window)); }

void RecordingHandler::onOvraContextShutdownComplete() {
    events.push_back("shutdownComplete");
    CefQuitMessageLoop();
}

SimulatedPump::SimulatedPump(OvraContext* context) {
    threadActivePumpEventsContext = context;
}

SimulatedPump::~SimulatedPump() {
    // Sets null, not the earlier value, so scopes must not nest: the end of an inner one would
    // unmark the outer.
    threadActivePumpEventsContext = nullptr;
}

void OvraContextTest::TearDown() {
    // Only startContext sets running_, so a context obtained from makeContext alone isn't shut
    // down here.
    if(running_) {
        shutdownAndWait();
    }
}

std::shared_ptr<OvraContext> OvraContextTest::makeContext() {
    if(!plugin_) {
        plugin_ = OvraPlugin::load(AMBERTALLOW_PLUGIN_PATH);
    }
    // Port 0 lets the system pick a free port, which keeps contexts from clashing over a fixed
    // one.
    return OvraContext::init(plugin_, {{"http-listen-addr", "127.0.0.1:0"}});
}

std::shared_ptr<OvraContext> OvraContextTest::startContext() {
    context_ = makeContext();
    context_->start(handler_);
    running_ = true;
    return context_;
}

void OvraContextTest::shutdownAndWait() {
    // Cleared first so that TearDown doesn't shut down a second time after a test has called this
    // itself.
    running_ = false;
    context_->shutdown();
    runMessageLoop();
}

void OvraContextTest::openWindow(uint64_t window) {
    // Must precede the callback, since the handler answers the window request with this value. It
    // stays set for later requests.
    handler_->nextWindow = window;
    SimulatedPump pump(context_.get());
    OvraContext::createWindowCallback(context_.get(), nullptr);
}
