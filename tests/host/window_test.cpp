// The window's helpers, and what a window does when the engine gives it no
// browser. The window with a real browser is tested with the engine.

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "widget_test_support.hpp"
#include "window.hpp"

namespace {

TEST(WindowZoom, FactorsBecomeLevelsWithinTheLimits) {
    struct Case {
        double factor;
        double level;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {1.0, 0.0},
        {1.2, 1.0},
        {4.0, MaxZoomLevel},
        {10.0, MaxZoomLevel},
        {0.25, MinZoomLevel},
        {0.1, MinZoomLevel},
        {inf, 0.0},
        {-inf, 0.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    for(const Case& c : cases) {
        EXPECT_NEAR(zoomLevelFromFactor(c.factor), c.level, 1e-12) << c.factor;
    }
}

TEST(WindowZoom, TwelveStepsLeadFromFullSizeToEitherLimit) {
    EXPECT_NEAR(MaxZoomLevel, 7.6035680338478615, 1e-12);
    EXPECT_NEAR(MinZoomLevel, -7.6035680338478615, 1e-12);
    EXPECT_NEAR(ZoomStep, 0.633630669487322, 1e-12);
    EXPECT_NEAR(12 * ZoomStep, MaxZoomLevel, 1e-9);
}

TEST(WindowAddress, FileAddressesAreRecognisedInAnyCase) {
    struct Case {
        std::string url;
        bool file;
    };
    const std::vector<Case> cases = {
        {"file:///etc/passwd", true},
        {"FILE:///C:/", true},
        {"fIlE:", true},
        {"file", false},
        {" file:///", false},
        {"files:", false},
        {"http://file:80/", false},
        {"", false},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(isFileURL(c.url), c.file) << c.url;
    }
}

TEST(WindowAddress, OnlyHttpsAddressesHaveAHost) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases = {
        {"https://a", "a"},
        {"https://example.com/path?q=1", "example.com"},
        {"https://example.com:8443/", "example.com:8443"},
        {"https://user:secret@example.com/", "user:secret@example.com"},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"HTTPS://example.com/", std::nullopt},
        {"http://example.com/", std::nullopt},
        {"", std::nullopt},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(getURLHost(c.url), c.host) << c.url;
    }
}

class FakeSSLStatus : public CefSSLStatus {
public:
    FakeSSLStatus(bool secure, int certStatus, int contentStatus)
        : secure_(secure), certStatus_(certStatus), contentStatus_(contentStatus) {}

    bool IsSecureConnection() override { return secure_; }
    cef_cert_status_t GetCertStatus() override { return (cef_cert_status_t)certStatus_; }
    cef_ssl_content_status_t GetContentStatus() override { return (cef_ssl_content_status_t)contentStatus_; }

private:
    bool secure_;
    int certStatus_;
    int contentStatus_;

    IMPLEMENT_REFCOUNTING(FakeSSLStatus);
};

class FakeEntry : public CefNavigationEntry {
public:
    explicit FakeEntry(CefRefPtr<CefSSLStatus> ssl) : ssl_(std::move(ssl)) {}

    bool IsValid() override { return true; }
    CefString GetURL() override { return "https://example.com/"; }
    CefRefPtr<CefSSLStatus> GetSSLStatus() override { return ssl_; }

private:
    CefRefPtr<CefSSLStatus> ssl_;

    IMPLEMENT_REFCOUNTING(FakeEntry);
};

TEST(WindowSecurityStatus, OnlyACleanSecureConnectionIsSecure) {
    struct Case {
        std::string name;
        CefRefPtr<CefNavigationEntry> entry;
        SecurityStatus status;
    };
    auto https = [](int certStatus, int contentStatus) -> CefRefPtr<CefNavigationEntry> {
        return new FakeEntry(new FakeSSLStatus(true, certStatus, contentStatus));
    };
    const std::vector<Case> cases = {
        {"no page", nullptr, SecurityStatus::Insecure},
        {"plain http", new FakeEntry(nullptr), SecurityStatus::Insecure},
        {"not a secure connection", new FakeEntry(new FakeSSLStatus(false, 0, 0)), SecurityStatus::Insecure},
        {"https", https(0, 0), SecurityStatus::Secure},
        {"EV with revocation checking", https(1 << 16 | 1 << 17, 0), SecurityStatus::Secure},
        {"SHA-1 and CT failure", https(1 << 19 | 1 << 20, 0), SecurityStatus::Secure},
        {"displayed insecure content", https(1 << 16 | 1 << 17, 1), SecurityStatus::Warning},
        {"ran insecure content", https(0, 2), SecurityStatus::Warning},
        {"authority invalid", https(1 << 2, 0), SecurityStatus::Insecure},
        {"bit 18", https(1 << 18, 0), SecurityStatus::Insecure},
        {"name invalid with EV", https(1 << 0 | 1 << 16, 1), SecurityStatus::Insecure},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(securityStatusOf(c.entry), c.status) << c.name;
    }
}

// Records the reports of windows; nothing is expected without a browser.
struct SilentHandler : WindowEventHandler {
    void onWindowClose(uint64_t) override { ++events; }
    void onWindowCleanupComplete(uint64_t) override { ++events; }
    void onWindowViewImageChanged(uint64_t) override { ++events; }
    void onWindowTitleChanged(uint64_t) override { ++events; }
    void onWindowCursorChanged(uint64_t, int) override { ++events; }
    std::optional<QualitySelector> onWindowQualitySelectorQuery(uint64_t) override { ++events; return std::nullopt; }
    void onWindowQualityChanged(uint64_t, int) override { ++events; }
    bool onWindowNeedsClipboardButtonQuery(uint64_t) override { ++events; return false; }
    void onWindowClipboardButtonPressed(uint64_t) override { ++events; }
    void onWindowDownloadCompleted(uint64_t, std::shared_ptr<CompletedDownload>) override { ++events; }
    bool onWindowFileUploadRequested(uint64_t) override { ++events; return false; }
    void onWindowCreatePopupRequest(uint64_t, PopupAccept) override { ++events; }

    int events = 0;
};

using WindowWithoutEngine = WidgetTest;

TEST_F(WindowWithoutEngine, RefusedBrowserGivesNoWindowAndNoReport) {
    auto handler = std::make_shared<SilentHandler>();
    testing::internal::CaptureStderr();
    std::shared_ptr<Window> window = Window::tryCreate(handler, 7, std::nullopt, false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(window);
    EXPECT_NE(log.find("Creating window 7"), std::string::npos) << log;
    EXPECT_NE(log.find("Opening CEF browser for window 7 failed, aborting window creation"), std::string::npos) << log;
    drainTasks();
    EXPECT_EQ(handler->events, 0);
    EXPECT_EQ(handler.use_count(), 1) << "the failed window let its handler go";
}

TEST(WindowDeathTest, CreatingWithoutHandlerOrHandleIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Window::tryCreate(nullptr, 1, std::nullopt, false), "Requirement 'eventHandler' failed");
    EXPECT_DEATH(Window::tryCreate(std::make_shared<SilentHandler>(), 0, std::nullopt, false), "Requirement 'handle' failed");
}

}
