#pragma once

// A started context of the real plugin with a handler that records what the
// plugin asks, for the context and file hand-over tests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "completed_upload.hpp"
#include "ovra_context.hpp"
#include "ui_thread_fixture.hpp"

class RecordingHandler : public OvraContextEventHandler {
public:
    uint64_t onOvraContextCreateWindowRequest(std::string& reason, std::optional<std::string> uri) override;
    void onOvraContextCloseWindow(uint64_t window) override;
    void onOvraContextResizeWindow(uint64_t window, size_t width, size_t height) override;
    void onOvraContextFetchWindowImage(uint64_t window, std::function<void(const uint8_t*, size_t, size_t, size_t)> putImage) override;
    void onOvraContextMouseDown(uint64_t window, int x, int y, int button) override;
    void onOvraContextMouseUp(uint64_t window, int x, int y, int button) override;
    void onOvraContextMouseMove(uint64_t window, int x, int y) override;
    void onOvraContextMouseDoubleClick(uint64_t window, int x, int y, int button) override;
    void onOvraContextMouseWheel(uint64_t window, int x, int y, int dx, int dy) override;
    void onOvraContextMouseLeave(uint64_t window, int x, int y) override;
    void onOvraContextKeyDown(uint64_t window, int key) override;
    void onOvraContextKeyUp(uint64_t window, int key) override;
    void onOvraContextLoseFocus(uint64_t window) override;
    void onOvraContextNavigate(uint64_t window, int direction) override;
    void onOvraContextNavigateToURI(uint64_t window, std::string uri) override;
    void onOvraContextCopyToClipboard(std::string text) override;
    void onOvraContextRequestClipboardContent() override;
    void onOvraContextUploadFile(uint64_t window, std::shared_ptr<CompletedUpload> file) override;
    void onOvraContextCancelFileUpload(uint64_t window) override;
    std::string onOvraContextWindowTitleQuery(uint64_t window) override;
    void onOvraContextZoomIn(uint64_t window) override;
    void onOvraContextZoomOut(uint64_t window) override;
    void onOvraContextZoomReset(uint64_t window) override;
    void onOvraContextShutdownComplete() override;

    // One line per operation, such as "mouseMove 7 1 2".
    std::vector<std::string> events;
    uint64_t nextWindow = 0;
    std::optional<std::string> refusalReason;
    std::function<void(const std::function<void(const uint8_t*, size_t, size_t, size_t)>&)> imageSupplier;
    std::function<void()> onKeyDown;
    std::shared_ptr<CompletedUpload> upload;
};

// The calling thread counts as pumping the context for the scope.
class SimulatedPump {
public:
    explicit SimulatedPump(OvraContext* context);
    ~SimulatedPump();
};

class OvraContextTest : public UIThreadTest {
protected:
    void TearDown() override;

    // A pending context of the real plugin, listening on an ephemeral loopback port.
    std::shared_ptr<OvraContext> makeContext();
    // The context, started with handler_.
    std::shared_ptr<OvraContext> startContext();
    // Shuts the started context down and runs the loop until the handler hears of it.
    void shutdownAndWait();
    // Opens a window in the host's mirror, as a createWindow callback would.
    void openWindow(uint64_t window);

    std::shared_ptr<OvraPlugin> plugin_;
    std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
    std::shared_ptr<OvraContext> context_;
    bool running_ = false;
};
