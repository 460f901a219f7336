/*
 * Checks that Globals takes its settings folder from the environment and holds its configuration
 * and text objects, and that making a TextRenderContext leaves FREETYPE_PROPERTIES as it was.
 * EnvironmentGuard fixes the variables for one scope, so the results do not depend on the user's
 * own settings. A null configuration must end the process.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "config.hpp"
#include "environment_guard.hpp"
#include "globals.hpp"
#include "text_render_context.hpp"

namespace {

TEST(Globals, SettingsFolderIsWandelcroftInTheUsersConfigFolder) {
    EnvironmentGuard configHome("XDG_CONFIG_HOME", "/srv/settings");
    Globals made(std::make_shared<const Config>());
    EXPECT_EQ(made.appDataDir, std::filesystem::path("/srv/settings/Wandelcroft"));
}

TEST(Globals, SettingsFolderFallsBackToDotConfigInTheHomeFolder) {
    EnvironmentGuard home("HOME", "/home/someone");
    // An unset, an empty and a relative value all count as no setting and lead to the home folder.
    for(std::optional<std::string> configHome : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/dir")}) {
        EnvironmentGuard guard("XDG_CONFIG_HOME", configHome);
        EXPECT_EQ(getAppDataPath(), std::filesystem::path("/home/someone/.config")) << configHome.value_or("(unset)");
    }
}

TEST(Globals, HoldsTheConfigurationAndOneTextRenderContext) {
    auto config = std::make_shared<const Config>();
    auto made = std::make_shared<Globals>(config);
    EXPECT_EQ(made->config, config);
    ASSERT_NE(made->textRenderContext, nullptr);
    EXPECT_NE(made->textRenderContext->impl().fontMap, nullptr);
    EXPECT_NE(made->textRenderContext->impl().pangoCtx, nullptr);
    EXPECT_NE(made->textRenderContext->impl().fontDesc, nullptr);
}

TEST(GlobalsDeathTest, NullConfigurationIsFatal) {
    EXPECT_EXIT(Globals(nullptr), testing::KilledBySignal(SIGABRT), "Requirement 'config' failed\n$");
}

TEST(TextRenderContext, FreeTypePropertiesAreRestoredAfterTheFontMapIsMade) {
    {
        // Both starting states are covered: an absent variable must be absent again, not empty,
        // and a set one must get its exact value back.
        EnvironmentGuard unset("FREETYPE_PROPERTIES", std::nullopt);
        TextRenderContext context;
        EXPECT_EQ(platform::getEnvironmentVariable("FREETYPE_PROPERTIES"), std::nullopt);
    }
    {
        EnvironmentGuard set("FREETYPE_PROPERTIES", "cff:no-stem-darkening=0");
        TextRenderContext context;
        EXPECT_EQ(platform::getEnvironmentVariable("FREETYPE_PROPERTIES"), "cff:no-stem-darkening=0");
    }
}

}
