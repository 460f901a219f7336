#pragma once

// The host's configuration, read once from the command line and read-only
// afterwards, with its options and their value parsers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser_font_render_mode.hpp"

struct Config {
    // A new record holds the defaults; the command-line parser sets its
    // working values in one and moves them into the shared, constant Config.
    std::vector<std::pair<std::string, std::string>> ovraPluginOptions;
    std::string ovraPlugin = "libambertallow.so";
    std::string userAgent;
    bool blockFileScheme = true;
    std::string startPage = "about:blank";
    std::string dataDir;
    int32_t windowLimit = 32;
    std::vector<std::pair<std::string, std::optional<std::string>>> chromiumArgs;
    // Empty: automatic.
    std::optional<bool> showSoftNavigationButtons;
    double initialZoom = 1.0;
    BrowserFontRenderMode browserFontRenderMode = BrowserFontRenderMode::Antialiasing;
    std::set<std::string> certificateCheckExceptions;
    bool showControlBar = true;

    // The configuration from the command line, or null when the program must
    // end with status 1 (an error, the help, the version or the credits was
    // printed).
    static std::shared_ptr<Config> read(int argc, wchar_t** argv);
    static std::shared_ptr<Config> readUTF8(int argc, char** argv);
};

// One host option as the help shows it, and how its value is read into the
// working values.
struct ConfigOption {
    std::string name;
    std::string valueSyntax;
    std::string description;
    std::string defaultText;
    // Stores the converted value and returns true, or returns false and leaves
    // the field unchanged.
    std::function<bool(Config& values, const std::string& value)> parse;
};

// The host's twelve options.
const std::vector<ConfigOption>& configOptions();

using OptionParser = std::function<bool(const std::string& value)>;

// The value parsers by option name, each writing into the given working values.
std::map<std::string, OptionParser> makeOptionParsers(Config& values);

std::optional<bool> parseBool(const std::string& str);

// An engaged result holding no bool means automatic.
std::optional<std::optional<bool>> parseOptionalBool(const std::string& str);

std::optional<std::set<std::string>> parseCommaSeparatedSet(const std::string& str);

std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> parseChromiumArgs(const std::string& str);

// Old option names and the names that replace them.
extern const std::map<std::string, std::string> deprecatedOptionAliases;

// One entry of the help: the option's head padded to column 40, then the
// description and the default in brackets, wrapped before column 100.
std::string formatOptionHelpLine(const std::string& name, const std::string& valSpec, const std::string& desc, const std::string& defaultText);
