/*
 * Checks how text options become fields of a Config, and how the same options are described in the
 * help. makeOptionParsers binds one parser per option to a given Config; a parser returns whether
 * it took the text, and the result is read back from that Config. configOptions supplies the help
 * entries, whose default texts must agree with the defaults of a new record. The last group calls
 * the value parsers directly, where an empty optional means that the text was refused.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "config.hpp"

namespace {

using ChromiumArgs = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A default changed here usually has a second copy in the help texts checked further down, for
// example 32 here and "default: 32" there, so both expectations have to move together.
TEST(Config, NewRecordHoldsTheDefaults) {
    const Config config;
    EXPECT_TRUE(config.ovraPluginOptions.empty());
    EXPECT_EQ(config.ovraPlugin, "libambertallow.so");
    EXPECT_EQ(config.userAgent, "");
    EXPECT_TRUE(config.blockFileScheme);
    EXPECT_EQ(config.startPage, "about:blank");
    EXPECT_EQ(config.dataDir, "");
    EXPECT_EQ(config.windowLimit, 32);
    EXPECT_TRUE(config.chromiumArgs.empty());
    EXPECT_EQ(config.showSoftNavigationButtons, std::nullopt);
    EXPECT_EQ(config.initialZoom, 1.0);
    EXPECT_EQ(config.browserFontRenderMode, BrowserFontRenderMode::Antialiasing);
    EXPECT_TRUE(config.certificateCheckExceptions.empty());
    EXPECT_TRUE(config.showControlBar);
}

// One option text with its expected outcome. The holds function does two jobs: its presence says
// that the value must be accepted, and calling it checks the Config afterwards.
struct OptionCase {
    std::string option;
    std::string value;
    // Empty when the value is refused.
    std::function<bool(const Config&)> holds;
};

// The null pointer converts to an empty std::function, which tests as false in the loop below. It
// must not be called, since calling an empty std::function throws.
std::function<bool(const Config&)> refused() {
    return nullptr;
}

TEST(Config, EveryOptionAcceptsItsValuesAndRefusesOthersLeavingTheFieldUnchanged) {
    // The smallest positive double, 4.9406564584124654e-324 in the table. C library conversions
    // may report a range error for such subnormal numbers although the result is usable, so a
    // parser that refuses on every range error would fail this case, while 1e400, which overflows,
    // has to be refused.
    const double tiny = std::numeric_limits<double>::denorm_min();
    // The cases sit on the edges of each rule. For window-limit, 1 is accepted and 0 refused, " 7"
    // passes but "5 " does not, and 2147483648 is one more than a 32-bit int can hold. An empty
    // text is a valid value for data-dir and for the list options but is refused for the other
    // text fields.
    const OptionCase cases[] = {
        {"ovra-plugin", "other.so", [](const Config& c) { return c.ovraPlugin == "other.so"; }},
        {"ovra-plugin", "", refused()},
        {"user-agent", "Agent/1", [](const Config& c) { return c.userAgent == "Agent/1"; }},
        {"user-agent", "", refused()},
        {"start-page", "https://example.com/", [](const Config& c) { return c.startPage == "https://example.com/"; }},
        {"start-page", "", refused()},
        {"data-dir", "/data", [](const Config& c) { return c.dataDir == "/data"; }},
        {"data-dir", "", [](const Config& c) { return c.dataDir.empty(); }},
        {"block-file-scheme", "ENABLE", [](const Config& c) { return c.blockFileScheme; }},
        {"block-file-scheme", "No", [](const Config& c) { return !c.blockFileScheme; }},
        {"block-file-scheme", "auto", refused()},
        {"show-control-bar", "Disabled", [](const Config& c) { return !c.showControlBar; }},
        {"show-control-bar", "auto", refused()},
        {"show-control-bar", " yes", refused()},
        {"show-soft-navigation-buttons", "AutoDetect", [](const Config& c) { return c.showSoftNavigationButtons == std::nullopt; }},
        {"show-soft-navigation-buttons", "no", [](const Config& c) { return c.showSoftNavigationButtons == false; }},
        {"show-soft-navigation-buttons", "TRUE", [](const Config& c) { return c.showSoftNavigationButtons == true; }},
        {"show-soft-navigation-buttons", "maybe", refused()},
        {"window-limit", "1", [](const Config& c) { return c.windowLimit == 1; }},
        {"window-limit", " 7", [](const Config& c) { return c.windowLimit == 7; }},
        {"window-limit", "0", refused()},
        {"window-limit", "-3", refused()},
        {"window-limit", "5x", refused()},
        {"window-limit", "5 ", refused()},
        {"window-limit", "", refused()},
        {"window-limit", "2147483648", refused()},
        {"initial-zoom", "0.5", [](const Config& c) { return c.initialZoom == 0.5; }},
        {"initial-zoom", "2e0", [](const Config& c) { return c.initialZoom == 2.0; }},
        {"initial-zoom", "4.9406564584124654e-324", [tiny](const Config& c) { return c.initialZoom == tiny; }},
        {"initial-zoom", "0", refused()},
        {"initial-zoom", "-1", refused()},
        {"initial-zoom", "abc", refused()},
        {"initial-zoom", "1e400", refused()},
        {"initial-zoom", "nan", refused()},
        {"initial-zoom", "inf", refused()},
        {"browser-font-render-mode", "No-Antialiasing", [](const Config& c) { return c.browserFontRenderMode == BrowserFontRenderMode::NoAntialiasing; }},
        {"browser-font-render-mode", "antialiasing-subpixel", refused()},
        {"certificate-check-exceptions", "", [](const Config& c) { return c.certificateCheckExceptions.empty(); }},
        {"certificate-check-exceptions", "a,b,a", [](const Config& c) { return c.certificateCheckExceptions == std::set<std::string>{"a", "b"}; }},
        {"certificate-check-exceptions", "a,,b", refused()},
        {"certificate-check-exceptions", ",a", refused()},
        {"certificate-check-exceptions", "a,", refused()},
        {"chromium-args", "", [](const Config& c) { return c.chromiumArgs.empty(); }},
        {"chromium-args", "--foo,bar=1,baz=", [](const Config& c) {
            // An argument without an equals sign has no value, while "baz=" has an empty one. The
            // two must stay distinct, hence std::nullopt for foo and "" for baz.
            return c.chromiumArgs == ChromiumArgs{{"foo", std::nullopt}, {"bar", "1"}, {"baz", ""}};
        }},
        {"chromium-args", "a,", refused()},
        {"chromium-args", "=1", refused()},
    };
    // Each case gets its own Config and its own parsers, so an accepted value cannot leak into the
    // next case.
    for(const OptionCase& c : cases) {
        Config values;
        // These values differ from the defaults on purpose: a parser that reset its field to the
        // default before refusing the text would go unnoticed if the field held the default
        // already.
        values.windowLimit = 99;
        values.initialZoom = 3.0;
        values.ovraPlugin = "kept";
        values.userAgent = "kept";
        values.startPage = "kept";
        values.certificateCheckExceptions = {"kept"};
        values.chromiumArgs = {{"kept", std::nullopt}};
        // The copy has to be taken after the fields are filled and before the parser runs, because
        // the refusal branch compares against it.
        const Config before = values;
        // The parsers write into values itself, so it has to outlive them.
        std::map<std::string, OptionParser> parsers = makeOptionParsers(values);
        // Stops the test at a misspelt option name with a readable message; otherwise the at()
        // call below would throw.
        ASSERT_EQ(parsers.count(c.option), 1u) << c.option;
        bool accepted = parsers.at(c.option)(c.value);
        // Adds the option text, such as "--window-limit=5x", to each failure reported in the rest
        // of this iteration.
        SCOPED_TRACE("--" + c.option + "=" + c.value);
        if(c.holds) {
            EXPECT_TRUE(accepted);
            EXPECT_TRUE(c.holds(values));
        } else {
            EXPECT_FALSE(accepted);
            // All these fields are compared, not just the one the option belongs to, so a refused
            // value that spills into another field shows up too.
            EXPECT_EQ(values.windowLimit, before.windowLimit);
            EXPECT_EQ(values.initialZoom, before.initialZoom);
            EXPECT_EQ(values.ovraPlugin, before.ovraPlugin);
            EXPECT_EQ(values.userAgent, before.userAgent);
            EXPECT_EQ(values.startPage, before.startPage);
            EXPECT_EQ(values.blockFileScheme, before.blockFileScheme);
            EXPECT_EQ(values.showControlBar, before.showControlBar);
            EXPECT_EQ(values.showSoftNavigationButtons, before.showSoftNavigationButtons);
            EXPECT_EQ(values.browserFontRenderMode, before.browserFontRenderMode);
            EXPECT_EQ(values.certificateCheckExceptions, before.certificateCheckExceptions);
            EXPECT_EQ(values.chromiumArgs, before.chromiumArgs);
        }
    }
}

// A std::map iterates in key order, so the expected names are listed alphabetically and a new
// option has to be inserted at its sorted place.
TEST(Config, ParsersCoverExactlyTheTwelveOptions) {
    Config values;
    std::map<std::string, OptionParser> parsers = makeOptionParsers(values);
    std::vector<std::string> names;
    for(const auto& entry : parsers) {
        names.push_back(entry.first);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
        "block-file-scheme", "browser-font-render-mode", "certificate-check-exceptions", "chromium-args",
        "data-dir", "initial-zoom", "ovra-plugin", "show-control-bar", "show-soft-navigation-buttons",
        "start-page", "user-agent", "window-limit",
    }));
}

TEST(Config, HelpShowsEachOptionsSyntaxAndDefault) {
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"ovra-plugin", {"FILENAME", "default: libambertallow.so"}},
        {"user-agent", {"STRING", "default determined by CEF"}},
        {"block-file-scheme", {"YES/NO", "default: yes"}},
        {"start-page", {"URL", "default: about:blank"}},
        {"data-dir", {"PATH", "default empty"}},
        {"window-limit", {"COUNT", "default: 32"}},
        {"chromium-args", {"NAME(=VAL),...", "default empty"}},
        {"show-soft-navigation-buttons", {"YES/NO/AUTO", "default: auto"}},
        {"initial-zoom", {"FACTOR", "default: 1"}},
        {"browser-font-render-mode", {"MODE", "default: antialiasing"}},
        {"certificate-check-exceptions", {"DOMAIN,...", "default empty"}},
        {"show-control-bar", {"YES/NO", "default: yes"}},
    };
    // The size is compared before the entries are looked up by name, so the order in which
    // configOptions() lists them is left open.
    ASSERT_EQ(configOptions().size(), expected.size());
    for(const ConfigOption& option : configOptions()) {
        ASSERT_EQ(expected.count(option.name), 1u) << option.name;
        EXPECT_EQ(option.valueSyntax, expected.at(option.name).first) << option.name;
        EXPECT_EQ(option.defaultText, expected.at(option.name).second) << option.name;
        EXPECT_FALSE(option.description.empty()) << option.name;
    }
}

TEST(Config, FontModeHelpEndsWithTheModeSentence) {
    for(const ConfigOption& option : configOptions()) {
        if(option.name == "browser-font-render-mode") {
            // The list of modes comes from browserFontRenderModeHelpText(), so a new mode needs no
            // change here as long as the help is built from the same function.
            EXPECT_EQ(option.description, "font render mode for the browser area; supported modes: " + browserFontRenderModeHelpText());
        }
    }
}

// An empty optional means "not a boolean", which differs from false. Letter case is ignored, but
// surrounding spaces and the short form "y" lead to a refusal.
TEST(ConfigValueParsers, BooleanWordsInAnyCaseWithoutTrimming) {
    const std::pair<std::string, std::optional<bool>> cases[] = {
        {"1", true}, {"yes", true}, {"TRUE", true}, {"Enable", true}, {"enabled", true},
        {"0", false}, {"NO", false}, {"false", false}, {"disable", false}, {"DisAbled", false},
        {"", std::nullopt}, {" yes", std::nullopt}, {"yes ", std::nullopt}, {"y", std::nullopt}, {"auto", std::nullopt},
    };
    for(const auto& [text, expected] : cases) {
        EXPECT_EQ(parseBool(text), expected) << "'" << text << "'";
    }
}

TEST(ConfigValueParsers, OptionalBoolAddsTheAutomaticWords) {
    // The outer optional says whether the text was valid, the inner one holds the choice, with
    // empty standing for automatic. So "auto" gives a filled outer with an empty inner, and "off"
    // gives an empty outer. Building the value straight from std::nullopt would empty the outer
    // level and turn "automatic" into "refused".
    const std::optional<std::optional<bool>> automatic = std::make_optional(std::optional<bool>());
    const std::pair<std::string, std::optional<std::optional<bool>>> cases[] = {
        {"auto", automatic}, {"Automatic", automatic}, {"AUTODETECT", automatic},
        {"yes", std::make_optional(std::optional<bool>(true))}, {"off", std::nullopt}, {"", std::nullopt},
    };
    for(const auto& [text, expected] : cases) {
        EXPECT_EQ(parseOptionalBool(text), expected) << "'" << text << "'";
    }
}

// Elements are neither trimmed nor changed in case: "B, a,b" yields " a" with its space, and "B"
// and "b" remain two elements. A lone comma separates two empty elements and is therefore refused.
TEST(ConfigValueParsers, CommaSeparatedSetKeepsElementsUnchanged) {
    EXPECT_EQ(parseCommaSeparatedSet("B, a,b"), (std::set<std::string>{"B", " a", "b"}));
    EXPECT_EQ(parseCommaSeparatedSet("x"), (std::set<std::string>{"x"}));
    EXPECT_EQ(parseCommaSeparatedSet(","), std::nullopt);
}

// "x=1=2" splits into x and "1=2". "---three" loses two dashes and keeps the third, "-one" loses
// its single one. Repeated arguments stay, in their order. The name is judged after the dashes are
// gone, so "--" and "--=x" are refused for having an empty one.
TEST(ConfigValueParsers, ChromiumArgsStripAtMostTwoDashesAndSplitAtTheFirstEquals) {
    EXPECT_EQ(parseChromiumArgs("x=1=2"), (ChromiumArgs{{"x", "1=2"}}));
    EXPECT_EQ(parseChromiumArgs("---three,-one,a,a"), (ChromiumArgs{{"-three", std::nullopt}, {"one", std::nullopt}, {"a", std::nullopt}, {"a", std::nullopt}}));
    for(const char* refusedText : {"-", "--", "--=x", "a,,b", ",a", "a,", "=1"}) {
        EXPECT_EQ(parseChromiumArgs(refusedText), std::nullopt) << refusedText;
    }
}

}
