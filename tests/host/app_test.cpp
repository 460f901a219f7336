/*
 * Checks what App does in Chromium's start-up callbacks and how it carries out a shutdown that
 * comes early. Each test puts a Globals with its own Chromium arguments in place before it makes
 * an App, and TearDown drops it again. The switch tests call the command line callback directly on
 * a fresh command line. In the shutdown test the order is initialize, shutdown,
 * OnContextInitialized, and then the message loop runs until the server is down.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "config.hpp"
#include "globals.hpp"
#include "ovra_plugin.hpp"
#include "ui_thread_fixture.hpp"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Pair;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using Switch = CefCommandLine::Switch;

}

class AppTest : public UIThreadTest {
protected:
    void TearDown() override { globals.reset(); }

    void useChromiumArgs(std::vector<Switch> chromiumArgs) {
        auto config = std::make_shared<Config>();
        config->chromiumArgs = std::move(chromiumArgs);
        globals = std::make_shared<Globals>(config);
    }

    std::vector<Switch> switchesAdded(CefRefPtr<App> app) {
        CefRefPtr<CefCommandLine> commandLine = CefCommandLine::CreateCommandLine();
        app->OnBeforeCommandLineProcessing("", commandLine);
        return commandLine->switches();
    }
};

TEST_F(AppTest, NotInitialized_AddsNoSwitchButRegistersTheScheme) {
    // An argument is configured, so the empty result shows that it is held back until initialize.
    useChromiumArgs({{"a", std::nullopt}});
    CefRefPtr<App> app = new App();
    EXPECT_THAT(switchesAdded(app), IsEmpty());
    CefSchemeRegistrar registrar;
    app->OnRegisterCustomSchemes(&registrar);
    EXPECT_THAT(registrar.schemes(), ElementsAre(Pair("wandelcroft", 7)));
    EXPECT_EQ(app->GetBrowserProcessHandler().get(), static_cast<CefBrowserProcessHandler*>(app.get()));
}

TEST_F(AppTest, Initialized_AddsItsTwoSwitchesThenTheChromiumArgsInOrder) {
    const std::vector<std::pair<std::vector<Switch>, std::vector<Switch>>> cases = {
        {{}, {{"disable-smooth-scrolling", std::nullopt}, {"use-gl", "desktop"}}},
        {{{"b", "1"}, {"a", std::nullopt}, {"c", ""}},
         {{"disable-smooth-scrolling", std::nullopt}, {"use-gl", "desktop"}, {"b", "1"}, {"a", std::nullopt}, {"c", ""}}},
    };
    for(const auto& [chromiumArgs, expected] : cases) {
        useChromiumArgs(chromiumArgs);
        CefRefPtr<App> app = new App();
        // A null context is enough, since only the command line callback follows.
        app->initialize(nullptr);
        EXPECT_EQ(switchesAdded(app), expected);
    }
}

TEST_F(AppTest, ShutdownBeforeTheEngineIsUp_ShutsTheServerDownAsSoonAsItIsMade) {
    useChromiumArgs({});
    std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(AMBERTALLOW_PLUGIN_PATH);
    CefRefPtr<App> app = new App();
    app->initialize(OvraContext::init(plugin, {{"http-listen-addr", "127.0.0.1:0"}}));
    // Drops the test's own reference, so that it doesn't keep the plugin alive during the
    // shutdown.
    plugin.reset();
    app->shutdown();
    // Cleared after shutdown, so that only the calls below can set it.
    cefQuitMessageLoopCalled = false;

    CaptureStderr();
    app->OnContextInitialized();
    runMessageLoop();
    std::string log = GetCapturedStderr();
    EXPECT_TRUE(cefQuitMessageLoopCalled);
    // The pattern must match the whole log, which fixes the order of the steps; its wildcards
    // allow other lines between some of them.
    EXPECT_THAT(log, MatchesRegex(
        "WARNING @ [^ ]+ -- Registering the handler of the wandelcroft scheme failed; its pages stay unanswered\n"
        "(.|\n)* -- Starting plugin\n"
        "(.|\n)*INFO @ [^ ]+ -- Shutting down server\n"
        ".* -- Shutting down plugin\n"
        "(.|\n)* -- Plugin shutdown complete\n"
        "INFO @ [^ ]+ -- Server shutdown complete\n"
        "INFO @ [^ ]+ -- Quitting CEF message loop\n"));
}
