/*
 * Checks the plugin loader and the callbacks that carry plugin log messages and panics to the
 * host's stderr. The load tests open plugin libraries, then look at which function slots were
 * filled, at the answers given through them, or at the error line when load returns null. The
 * bridge tests need no library: they call the callbacks directly, passing the address of a
 * std::string that holds the file name.
 */
#include "ovra_plugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ovra_context.hpp"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const std::string AmbertallowPath = AMBERTALLOW_PLUGIN_PATH;

// Flattens the function table into 31 flags so that one comparison covers it. requiredSlotsThen
// relies on the order: 26 required functions first, then five extension slots, of which window
// title takes two.
std::vector<bool> boundSlots(const OvraPlugin::APIFuncs& f) {
    return {
        f.isAPIVersionSupported != nullptr, f.createVersionString != nullptr, f.createCreditsString != nullptr,
        f.malloc != nullptr, f.free != nullptr, f.initContext != nullptr, f.destroyContext != nullptr,
        f.start != nullptr, f.shutdown != nullptr, f.pumpEvents != nullptr, f.createPopupWindow != nullptr,
        f.closeWindow != nullptr, f.notifyWindowViewChanged != nullptr, f.setWindowCursor != nullptr,
        f.windowQualitySelectorQuery != nullptr, f.windowQualityChanged != nullptr,
        f.windowNeedsClipboardButtonQuery != nullptr, f.windowClipboardButtonPressed != nullptr,
        f.putClipboardContent != nullptr, f.putFileDownload != nullptr, f.startFileUpload != nullptr,
        f.cancelFileUpload != nullptr, f.getOptionDocs != nullptr, f.setGlobalLogCallback != nullptr,
        f.setGlobalPanicCallback != nullptr, f.isExtensionSupported != nullptr,
        f.URINavigation_enable != nullptr, f.PluginNavigationControlSupportQuery_query != nullptr,
        f.WindowTitle_enable != nullptr, f.WindowTitle_notifyWindowTitleChanged != nullptr,
        f.ZoomInput_enable != nullptr,
    };
}

std::vector<bool> requiredSlotsThen(std::vector<bool> extensionSlots) {
    // 26 must equal the number of required entries in boundSlots. Vector equality also compares
    // length, so an entry added in just one place fails the load tests.
    std::vector<bool> slots(26, true);
    slots.insert(slots.end(), extensionSlots.begin(), extensionSlots.end());
    return slots;
}

}

TEST(OvraPlugin, RealPlugin_BindsEveryRequiredFunctionAndItsTwoExtensions) {
    std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(AmbertallowPath);
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->fileName_, AmbertallowPath);
    EXPECT_EQ(plugin->apiVersion_, 2000000u);
    // The two true flags are URINavigation_enable and PluginNavigationControlSupportQuery_query;
    // the window title and zoom slots stay null.
    EXPECT_EQ(boundSlots(*plugin->apiFuncs_), requiredSlotsThen({true, true, false, false, false}));
}

TEST(OvraPlugin, RealPlugin_AnswersOptionDocsVersionAndCredits) {
    std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(AmbertallowPath);
    ASSERT_TRUE(plugin);
    std::vector<std::string> names;
    for(const OptionDoc& doc : plugin->getOptionDocs()) {
        names.push_back(doc.name);
    }
    EXPECT_THAT(names, ElementsAre("default-quality", "http-listen-addr", "http-max-threads", "http-auth", "quality-selector", "navigation-forwarding"));
    // ElementsAre above also fixes the order, which makes index 1 http-listen-addr.
    OptionDoc listen = plugin->getOptionDocs()[1];
    EXPECT_EQ(listen.valSpec, "IP:PORT");
    EXPECT_EQ(listen.desc, "bind address and port for the HTTP server");
    EXPECT_EQ(listen.defaultValStr, "default: 127.0.0.1:8080");
    EXPECT_EQ(plugin->getVersionString(), "Ambertallow 0.9.9.0");
    EXPECT_THAT(plugin->getCreditsString(), HasSubstr("zlib"));
}

TEST(OvraPlugin, RealPlugin_LogLinesAppearInTheHostLogUnderItsFileName) {
    std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(AmbertallowPath);
    ASSERT_TRUE(plugin);
    CaptureStderr();
    std::shared_ptr<OvraContext> context = OvraContext::init(plugin, {{"http-listen-addr", "127.0.0.1:0"}});
    // Capture ends before the assertion, since a failing ASSERT_TRUE returns at once and would
    // leave stderr redirected.
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(context);
    EXPECT_THAT(log, HasSubstr("INFO @ " + AmbertallowPath + " "));
    EXPECT_THAT(log, HasSubstr(" -- Creating ambertallow plugin context\n"));
}

TEST(OvraPlugin, PluginWithoutExtensions_LoadsWithExtensionSlotsEmptyAndNoOptions) {
    std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(TEST_PLUGIN_MINIMAL_PATH);
    ASSERT_TRUE(plugin);
    EXPECT_EQ(boundSlots(*plugin->apiFuncs_), requiredSlotsThen({false, false, false, false, false}));
    EXPECT_TRUE(plugin->getOptionDocs().empty());
    EXPECT_EQ(plugin->getCreditsString(), "No credits\n");
}

struct FailedLoadCase {
    std::string path;
    // Only part of the log: the symbol cases stop at "failed: ", where the loader's own wording
    // begins.
    std::string expectedLine;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailedLoadCase; without it a failure would print the struct as raw bytes.
void PrintTo(const FailedLoadCase& c, std::ostream* os) {
    *os << c.path;
}

class OvraPluginFailedLoad : public testing::TestWithParam<FailedLoadCase> {};

TEST_P(OvraPluginFailedLoad, LogsWhyAndGivesNull) {
    CaptureStderr();
    std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(GetParam().path);
    std::string log = GetCapturedStderr();
    EXPECT_FALSE(plugin);
    // MatchesRegex has to match the whole capture, so nothing may be logged before the ERROR line;
    // [^ ]* admits any directory in front of the source file name.
    EXPECT_THAT(log, MatchesRegex("ERROR @ [^ ]*ovra_plugin\\.cpp:[0-9]+ -- .*\n"));
    EXPECT_THAT(log, HasSubstr(GetParam().expectedLine));
}

// Four different reasons to fail: a file that can't be opened, a required symbol missing, the API
// version refused, and an extension symbol missing. The last shows that a partly exported
// extension fails the load, whereas the plugin without extensions loads with null slots.
INSTANTIATE_TEST_SUITE_P(Cases, OvraPluginFailedLoad, testing::Values(
    FailedLoadCase{"/nonexistent/libnothing.so", "-- Loading ovra plugin library '/nonexistent/libnothing.so' failed: /nonexistent/libnothing.so: cannot open shared object file"},
    FailedLoadCase{TEST_PLUGIN_WITHOUT_FREE_PATH, "-- Loading symbol 'ovraPluginAPI_free' from ovra plugin " TEST_PLUGIN_WITHOUT_FREE_PATH " failed: "},
    FailedLoadCase{TEST_PLUGIN_REFUSES_VERSION_PATH, "-- Ovra plugin " TEST_PLUGIN_REFUSES_VERSION_PATH " does not support API version 2000000\n"},
    FailedLoadCase{TEST_PLUGIN_PARTIAL_WINDOW_TITLE_PATH, "-- Loading symbol 'ovraPluginAPI_WindowTitle_notifyWindowTitleChanged' from ovra plugin " TEST_PLUGIN_PARTIAL_WINDOW_TITLE_PATH " failed: "}
));

TEST(OvraPluginLogBridge, KnownLevel_OneLineUnderThePluginsLocation) {
    std::string fileName = "libplugin.so";
    struct Case {
        OvraPluginAPI_LogLevel level;
        const char* name;
    };
    for(Case c : {Case{OVRA_PLUGIN_API_LOG_LEVEL_INFO, "INFO"}, Case{OVRA_PLUGIN_API_LOG_LEVEL_WARNING, "WARNING"}, Case{OVRA_PLUGIN_API_LOG_LEVEL_ERROR, "ERROR"}}) {
        CaptureStderr();
        pluginLogCallback(&fileName, c.level, "src/x.cpp:12", "message text");
        EXPECT_EQ(GetCapturedStderr(), std::string(c.name) + " @ libplugin.so src/x.cpp:12 -- message text\n");
    }
}

TEST(OvraPluginLogBridge, UnknownLevel_HostWarningThenTheLineAtInfo) {
    std::string fileName = "libplugin.so";
    CaptureStderr();
    // 0 is none of the three known levels. The message isn't dropped: a warning under the host's
    // own source location comes first, then the text at INFO under the plugin's location.
    pluginLogCallback(&fileName, (OvraPluginAPI_LogLevel)0, "src/x.cpp:12", "odd");
    EXPECT_THAT(GetCapturedStderr(), MatchesRegex(
        "WARNING @ [^ ]*ovra_plugin\\.cpp:[0-9]+ -- Incoming log message from ovra plugin libplugin\\.so with unknown log level, defaulting to INFO\n"
        "INFO @ libplugin\\.so src/x\\.cpp:12 -- odd\n"));
}

TEST(OvraPluginLogBridgeDeathTest, Panic_EndsTheHostWithThePluginsLocation) {
    std::string fileName = "libplugin.so";
    // EXPECT_DEATH runs each call in a child process, so the second check still runs after the
    // first panic. An empty message also drops the ": ", leaving "src/x.cpp:3" directly before the
    // newline.
    EXPECT_DEATH(pluginPanicCallback(&fileName, "src/x.cpp:3", "broken"), "PANIC @ libplugin\\.so src/x\\.cpp:3: broken\n");
    EXPECT_DEATH(pluginPanicCallback(&fileName, "src/x.cpp:3", ""), "PANIC @ libplugin\\.so src/x\\.cpp:3\n");
}
