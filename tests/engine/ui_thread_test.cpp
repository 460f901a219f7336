// The engine is used on the UI thread only: its entry points called from
// another thread end the program with a message naming the call, instead of
// racing the UI thread.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "cef_browser.hpp"
#include "cef_client.hpp"
#include "cef_scheme.hpp"

namespace enginetest {
namespace {

TEST(EngineUIThread, EntryPointsCalledOffTheUIThreadEndTheProgramNamingTheCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* call;
        std::function<void()> run;
    } cases[] = {
        {"CreateBrowser", [] {
             CefWindowInfo windowInfo;
             CefBrowserSettings settings;
             CefBrowserHost::CreateBrowser(windowInfo, nullptr, "about:blank", settings, nullptr, nullptr);
         }},
        {"CefRegisterSchemeHandlerFactory", [] { CefRegisterSchemeHandlerFactory("wandelcroft", "", nullptr); }},
    };
    for(const auto& c : cases) {
        EXPECT_DEATH(std::thread(c.run).join(), std::string(c.call) + " called off the UI thread") << c.call;
    }
}

}
}
