/*
 * Defines the table of command line options and the parsers for their values. Each table entry
 * joins the help texts with a function that checks a value and stores it in a Config, returning
 * false and leaving the Config unchanged when the value is refused. makeOptionParsers binds these
 * functions to one Config for the command line reader, while the help output reads the same table.
 * Default texts come mostly from a default-constructed Config, so they follow changes to its
 * values.
 */
#include "config.hpp"

#include <cmath>

#include "common.hpp"

namespace {

// The text split at every comma; none when an element is empty. An empty
// text gives no elements.
std::optional<std::vector<std::string>> splitAtCommas(const std::string& str) {
    std::vector<std::string> elements;
    if(str.empty()) {
        return elements;
    }
    size_t start = 0;
    while(true) {
        size_t comma = str.find(',', start);
        size_t end = comma == std::string::npos ? str.size() : comma;
        // Catches a leading, doubled or trailing comma. For "a," the second round starts at 2,
        // finds no comma and has end 2 as well, so the whole text is refused.
        if(end == start) {
            return std::nullopt;
        }
        elements.push_back(str.substr(start, end - start));
        if(comma == std::string::npos) {
            return elements;
        }
        start = comma + 1;
    }
}

// An option whose value is any string but the empty one.
ConfigOption nonEmptyStringOption(std::string name, std::string valueSyntax, std::string description, std::string defaultText, std::string Config::*field) {
    // The pointer to member lets one parser serve any string field. It is captured by value, so
    // the parser does not depend on this call's variables.
    return {
        std::move(name), std::move(valueSyntax), std::move(description), std::move(defaultText),
        [field](Config& values, const std::string& value) {
            if(value.empty()) {
                return false;
            }
            values.*field = value;
            return true;
        },
    };
}

// An option whose value is a boolean word.
ConfigOption boolOption(std::string name, std::string description, bool Config::*field) {
    // Reads the field from a fresh Config, so the help text cannot drift away from the real
    // default.
    std::string defaultText = std::string("default: ") + (Config().*field ? "yes" : "no");
    return {
        std::move(name), "YES/NO", std::move(description), std::move(defaultText),
        [field](Config& values, const std::string& value) {
            std::optional<bool> parsed = parseBool(value);
            if(!parsed) {
                return false;
            }
            values.*field = *parsed;
            return true;
        },
    };
}

std::vector<ConfigOption> makeConfigOptions() {
    // Used for the help texts alone. The parsers outlive this local and must not capture it.
    const Config defaults;
    std::vector<ConfigOption> options;
    options.push_back(nonEmptyStringOption(
        "ovra-plugin", "FILENAME", "ovra plugin to use for the user interface",
        "default: " + toString(defaults.ovraPlugin), &Config::ovraPlugin));
    options.push_back(nonEmptyStringOption(
        "user-agent", "STRING", "value for the User-Agent headers sent by the embedded browser",
        "default determined by CEF", &Config::userAgent));
    options.push_back(boolOption(
        "block-file-scheme",
        "if enabled, attempts to access local files through the file:// URI scheme are blocked "
        "(WARNING: there may be ways around the block; do NOT allow untrusted users to access Wandelcroft)",
        &Config::blockFileScheme));
    options.push_back(nonEmptyStringOption(
        "start-page", "URL", "URL of the initial page for each new window",
        "default: " + toString(defaults.startPage), &Config::startPage));
    // Not built with nonEmptyStringOption, because an empty value is meaningful here: it selects
    // incognito mode.
    options.push_back({
        "data-dir", "PATH",
        "absolute path to a directory that will be used to store data such as cookies and cache; "
        "if empty, the browser runs in incognito mode",
        "default empty",
        [](Config& values, const std::string& value) {
            values.dataDir = value;
            return true;
        },
    });
    options.push_back({
        "window-limit", "COUNT", "maximum number of browser windows that can be open at the same time",
        "default: " + toString(defaults.windowLimit),
        [](Config& values, const std::string& value) {
            std::optional<int> parsed = parseString<int>(value);
            // parseString refuses trailing text and numbers outside the range of int, so "5x" and
            // "99999999999" fail there. Zero and negative counts fail here.
            if(!parsed || *parsed <= 0) {
                return false;
            }
            values.windowLimit = *parsed;
            return true;
        },
    });
    options.push_back({
        "chromium-args", "NAME(=VAL),...", "comma-separated extra arguments to be forwarded to Chromium",
        "default empty",
        [](Config& values, const std::string& value) {
            auto parsed = parseChromiumArgs(value);
            if(!parsed) {
                return false;
            }
            values.chromiumArgs = std::move(*parsed);
            return true;
        },
    });
    options.push_back({
        "show-soft-navigation-buttons", "YES/NO/AUTO",
        "if enabled, navigation buttons (Back/Forward/Refresh/Home) are added to the control bar in the browser view; "
        "in auto mode, enabled unless the ovra plugin reports to implement navigation buttons",
        std::string("default: ") + (!defaults.showSoftNavigationButtons ? "auto" : *defaults.showSoftNavigationButtons ? "yes" : "no"),
        [](Config& values, const std::string& value) {
            // The outer optional tells whether the word was understood, the inner one holds the
            // choice. An empty inner value means auto and is stored as such, so the two must not
            // be merged.
            std::optional<std::optional<bool>> parsed = parseOptionalBool(value);
            if(!parsed) {
                return false;
            }
            values.showSoftNavigationButtons = *parsed;
            return true;
        },
    });
    options.push_back({
        "initial-zoom", "FACTOR", "initial zoom factor for new browser windows",
        "default: " + toString(defaults.initialZoom),
        [](Config& values, const std::string& value) {
            std::optional<double> parsed = parseString<double>(value);
            // Refuses zero, negative numbers and values that are not finite. There is no upper
            // limit.
            if(!parsed || !std::isfinite(*parsed) || !(*parsed > 0.0)) {
                return false;
            }
            values.initialZoom = *parsed;
            return true;
        },
    });
    options.push_back({
        "browser-font-render-mode", "MODE",
        "font render mode for the browser area; supported modes: " + browserFontRenderModeHelpText(),
        "default: " + browserFontRenderModeToString(defaults.browserFontRenderMode),
        [](Config& values, const std::string& value) {
            std::optional<BrowserFontRenderMode> parsed = parseBrowserFontRenderMode(value);
            if(!parsed) {
                return false;
            }
            values.browserFontRenderMode = *parsed;
            return true;
        },
    });
    options.push_back({
        "certificate-check-exceptions", "DOMAIN,...",
        "comma-separated list of domains for which SSL/TLS certificate checking is disabled; "
        "only exact match is considered, e.g. exception for 'example.com' does not cover 'www.example.com'",
        "default empty",
        [](Config& values, const std::string& value) {
            // The domains are stored as typed, without trimming or a change of case, so a space
            // after a comma becomes part of the name.
            auto parsed = parseCommaSeparatedSet(value);
            if(!parsed) {
                return false;
            }
            values.certificateCheckExceptions = std::move(*parsed);
            return true;
        },
    });
    options.push_back(boolOption(
        "show-control-bar",
        "controls whether or not the control bar is shown (disabling is useful with e.g. kiosk software)",
        &Config::showControlBar));
    return options;
}

}

const std::vector<ConfigOption>& configOptions() {
    // Built on the first call and kept until the program ends. makeOptionParsers relies on this,
    // since its parsers hold references to the elements.
    static const std::vector<ConfigOption> options = makeConfigOptions();
    return options;
}

// The returned parsers refer to values and do not copy it: the Config must outlive the map and
// must not be replaced by a moved copy while they are in use. If two options had the same name,
// emplace would keep the first.
std::map<std::string, OptionParser> makeOptionParsers(Config& values) {
    std::map<std::string, OptionParser> parsers;
    for(const ConfigOption& option : configOptions()) {
        parsers.emplace(option.name, [&values, &option](const std::string& value) { return option.parse(values, value); });
    }
    return parsers;
}

std::optional<bool> parseBool(const std::string& str) {
    // Upper and lower case are equal, but the whole text must match: "Enabled" is true, while "
    // yes" with its space is no boolean.
    std::string lowered = asciiToLower(str);
    for(const char* word : {"1", "yes", "true", "enable", "enabled"}) {
        if(lowered == word) {
            return true;
        }
    }
    for(const char* word : {"0", "no", "false", "disable", "disabled"}) {
        if(lowered == word) {
            return false;
        }
    }
    return std::nullopt;
}

// There are three kinds of result: "AUTO" gives a filled outer optional with an empty inner one,
// "no" gives a filled pair holding false, and "maybe" gives an empty outer optional.
std::optional<std::optional<bool>> parseOptionalBool(const std::string& str) {
    std::string lowered = asciiToLower(str);
    if(lowered == "auto" || lowered == "automatic" || lowered == "autodetect") {
        // The explicit wrapping matters: returning nullopt here would report the word as invalid.
        return std::make_optional(std::optional<bool>());
    }
    std::optional<bool> parsed = parseBool(lowered);
    if(!parsed) {
        return std::nullopt;
    }
    return std::make_optional(parsed);
}

std::optional<std::set<std::string>> parseCommaSeparatedSet(const std::string& str) {
    std::optional<std::vector<std::string>> elements = splitAtCommas(str);
    if(!elements) {
        return std::nullopt;
    }
    // Repeated elements collapse and the order is lost: "b,a,b" gives a and b. An empty text gives
    // an empty set, which is a valid value.
    return std::set<std::string>(elements->begin(), elements->end());
}

// Splits the list at commas first, so a value cannot contain one. Order and repeated names are
// preserved, and a single bad element refuses the whole list.
std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> parseChromiumArgs(const std::string& str) {
    std::optional<std::vector<std::string>> elements = splitAtCommas(str);
    if(!elements) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> args;
    for(const std::string& element : *elements) {
        // Cuts at the first "=": "a=b=c" has the value "b=c". Without one, substr takes the whole
        // element and the value stays empty, which differs from "a=", whose value is an empty
        // string.
        size_t equals = element.find('=');
        std::string name = element.substr(0, equals);
        std::optional<std::string> value;
        if(equals != std::string::npos) {
            value = element.substr(equals + 1);
        }
        // Strips at most two dashes, so "--foo" and "foo" name the same argument, while "---foo"
        // becomes "-foo".
        for(int dash = 0; dash < 2 && !name.empty() && name[0] == '-'; ++dash) {
            name.erase(0, 1);
        }
        // Reached with elements such as "--" or "=x", which leave no name to forward.
        if(name.empty()) {
            return std::nullopt;
        }
        args.emplace_back(std::move(name), std::move(value));
    }
    return args;
}
