/*
 * Turns the command line into a Config, or prints help, version or credits and returns null.
 * Config::read converts wide arguments to UTF-8 for readUTF8, which hands each argument except the
 * three informational ones to readOption, and that fills one working Config through the parser
 * map. Informational text is printed after the whole line has been read, because the plugin it
 * describes may be named last. Errors go to standard error, the requested texts to standard
 * output.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cef_string.hpp"
#include "common.hpp"
#include "config.hpp"
#include "credits.hpp"
#include "ovra_plugin.hpp"

namespace {

const std::string PluginOptionPrefix = "ovra-opt-";
constexpr size_t HelpHeadWidth = 40;
constexpr size_t HelpLineWidth = 100;
constexpr size_t HelpIndent = 42;

enum class ParseMode { Normal, Help, Version, Credits };

void writeTo(FILE* stream, const std::string& text) {
    fwrite(text.data(), 1, text.size(), stream);
}

// The name must be longer than the prefix: a bare "ovra-opt-" is no plugin option and ends up
// reported as unrecognized.
bool isPluginOption(const std::string& name) {
    return name.size() > PluginOptionPrefix.size() && name.compare(0, PluginOptionPrefix.size(), PluginOptionPrefix) == 0;
}

std::string fixedHelpEntry(std::string head, const char* desc) {
    // Pads the head to the column where descriptions start. A head of more than 40 characters
    // would be cut here, so this suits the short fixed entries alone.
    head.resize(HelpHeadWidth, ' ');
    return head + desc;
}

void printSorted(std::vector<std::string> entries) {
    // All entries start with "  --", so sorting the finished texts orders them by option name and
    // mixes the fixed entries in with the configured ones.
    std::sort(entries.begin(), entries.end());
    for(const std::string& entry : entries) {
        writeTo(stdout, entry + "\n");
    }
}

void printHelp(const std::string& programName, const std::string& pluginName) {
    writeTo(stdout, "USAGE: " + programName + " [OPTION]...\n\nSupported options:\n");
    std::vector<std::string> entries;
    for(const ConfigOption& option : configOptions()) {
        entries.push_back(formatOptionHelpLine(option.name, option.valueSyntax, option.description, option.defaultText));
    }
    entries.push_back(fixedHelpEntry("  --help", "show this help and exit"));
    entries.push_back(fixedHelpEntry("  --version", "show the version and exit"));
    entries.push_back(fixedHelpEntry("  --credits", "show copyright information and exit"));
    printSorted(std::move(entries));

    writeTo(stdout, "\nSupported options for the ovra plugin '" + pluginName + "' selected by --ovra-plugin:\n");
    std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(pluginName);
    // When the plugin cannot be loaded, its heading is already printed and the list below it stays
    // empty.
    if(!plugin) {
        return;
    }
    std::vector<std::string> pluginEntries;
    for(const OptionDoc& doc : plugin->getOptionDocs()) {
        pluginEntries.push_back(formatOptionHelpLine(PluginOptionPrefix + doc.name, doc.valSpec, doc.desc, doc.defaultValStr));
    }
    printSorted(std::move(pluginEntries));
}

void printVersion(const std::string& pluginName) {
    writeTo(stdout, std::string("Wandelcroft ") + programVersion + ", built with " + engineVersionText() + "\n");
    if(std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(pluginName)) {
        writeTo(stdout, "Ovra plugin " + pluginName + ": " + plugin->getVersionString() + "\n");
    }
    writeTo(stdout, "For copyright information, use --credits\n");
}

void printCredits(const std::string& pluginName) {
    // 24 is the length of the heading "Credits for Wandelcroft:"; the two must change together.
    // The plugin's rule below is computed from its heading instead.
    std::string hostRule(24, '-');
    writeTo(stdout, hostRule + "\nCredits for Wandelcroft:\n" + hostRule + "\n\n" + creditsText);
    if(std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(pluginName)) {
        std::string pluginCredits = plugin->getCreditsString();
        std::string heading = "Credits for ovra plugin " + pluginName + ":";
        std::string rule(heading.size(), '-');
        writeTo(stdout, "\n" + rule + "\n" + heading + "\n" + rule + "\n\n" + pluginCredits);
    }
    writeTo(stdout, "\n");
}

void printUnusableOption(const std::string& arg, const std::string& programName, const std::map<std::string, OptionParser>& parsers) {
    // A known option without "=" gets the more helpful message: "--start-page" is reported as
    // lacking a value, "-start-page" as unrecognized.
    if(arg.compare(0, 2, "--") == 0 && parsers.count(arg.substr(2))) {
        writeTo(stderr, "ERROR: Value missing for option " + arg + "\n");
    } else {
        writeTo(stderr, "ERROR: Unrecognized option '" + arg + "'\n");
    }
    writeTo(stderr, "Try '" + programName + " --help' for list of supported options\n");
}

// Reads one "--NAME=VALUE" argument into the working values, or prints why it
// cannot be used and returns false.
bool readOption(const std::string& arg, const std::string& programName, const std::map<std::string, OptionParser>& parsers, std::set<std::string>& namesGiven, Config& values) {
    // The search starts behind the dashes and stops at the first "=", so the value may contain
    // more of them: "--a=b=c" gives the name "a" and the value "b=c".
    size_t equals = arg.compare(0, 2, "--") == 0 ? arg.find('=', 2) : std::string::npos;
    if(equals == std::string::npos) {
        printUnusableOption(arg, programName, parsers);
        return false;
    }
    std::string name = arg.substr(2, equals - 2);
    const std::string value = arg.substr(equals + 1);
    // Aliases are resolved before the duplicate check, so "--http-auth=x" together with
    // "--ovra-opt-http-auth=y" counts as the same option given twice.
    auto alias = deprecatedOptionAliases.find(name);
    if(alias != deprecatedOptionAliases.end()) {
        WARNING_LOG("The command line option --", name, " is a deprecated alias for --", alias->second);
        name = alias->second;
    }
    if(!namesGiven.insert(name).second) {
        writeTo(stderr, "ERROR: Option --" + name + " specified multiple times\n");
        return false;
    }
    // Plugin options have no entry in the parser map, so they must be taken out before the lookup.
    // They are collected unchecked, without the prefix and in command line order.
    if(isPluginOption(name)) {
        values.ovraPluginOptions.emplace_back(name.substr(PluginOptionPrefix.size()), value);
        return true;
    }
    auto parser = parsers.find(name);
    if(parser == parsers.end()) {
        printUnusableOption(arg, programName, parsers);
        return false;
    }
    if(!parser->second(value)) {
        writeTo(stderr, "ERROR: Invalid value '" + value + "' given for option --" + name + "\n");
        writeTo(stderr, "See '" + programName + " --help' for more information\n");
        return false;
    }
    return true;
}

}

// Names stand without the leading dashes. The lookup is done once and not repeated, so a target
// must be a final name and not another alias.
const std::map<std::string, std::string> deprecatedOptionAliases = {
    {"default-quality", "ovra-opt-default-quality"},
    {"http-auth", "ovra-opt-http-auth"},
    {"http-listen-addr", "ovra-opt-http-listen-addr"},
};

std::shared_ptr<Config> Config::read(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for(int i = 0; i < argc; ++i) {
        args.push_back(argv[i] != nullptr ? CefString(argv[i]).ToString() : std::string());
    }
    // The pointers are collected in a second loop, once args has stopped growing: a reallocation
    // would move the strings and leave earlier pointers dangling. The closing null follows the
    // usual argv convention and is not counted in argc.
    std::vector<char*> argPtrs;
    for(std::string& arg : args) {
        argPtrs.push_back(arg.data());
    }
    argPtrs.push_back(nullptr);
    return readUTF8(argc, argPtrs.data());
}

std::shared_ptr<Config> Config::readUTF8(int argc, char** argv) {
    REQUIRE(argc >= 1);
    const std::string programName = argv[0];
    Config values;
    // The parsers write into values by reference, so values must stay in place until the last
    // argument has been read.
    std::map<std::string, OptionParser> parsers = makeOptionParsers(values);
    std::set<std::string> namesGiven;
    ParseMode mode = ParseMode::Normal;

    for(int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if(arg == "--help" || arg == "--version" || arg == "--credits") {
            // Reading goes on after an informational option. The last of them wins, a later
            // --ovra-plugin still takes effect, and a bad argument anywhere leads to its error
            // message instead of the requested text.
            mode = arg == "--help" ? ParseMode::Help : arg == "--version" ? ParseMode::Version : ParseMode::Credits;
        } else if(!readOption(arg, programName, parsers, namesGiven, values)) {
            return nullptr;
        }
    }

    switch(mode) {
    case ParseMode::Normal:
        return std::make_shared<Config>(std::move(values));
    case ParseMode::Help:
        printHelp(programName, values.ovraPlugin);
        break;
    case ParseMode::Version:
        printVersion(values.ovraPlugin);
        break;
    case ParseMode::Credits:
        printCredits(values.ovraPlugin);
        break;
    }
    // Null therefore does not mean failure alone: it is also the result after help, version or
    // credits were printed.
    return nullptr;
}

std::string formatOptionHelpLine(const std::string& name, const std::string& valSpec, const std::string& desc, const std::string& defaultText) {
    std::string ret = "  --" + name + "=" + valSpec;
    // At least one space follows the head. "  --data-dir=PATH" has 17 characters and is padded to
    // 40, while a head of 45 pushes its description to column 46.
    ret.resize(std::max(ret.size() + 1, HelpHeadWidth), ' ');
    size_t column = ret.size();

    // Appends a piece, moving it to a new indented line when it would pass column 100. At column
    // 95 the 8 characters of " browser" would reach 103, so the line breaks, the leading space is
    // dropped and the column becomes 42 + 7 = 49. The test against HelpIndent keeps an overlong
    // piece from breaking again on a line that is still empty.
    auto emit = [&](std::string piece) {
        if(column + piece.size() > HelpLineWidth && column > HelpIndent) {
            ret += "\n" + std::string(HelpIndent, ' ');
            column = HelpIndent;
            size_t first = 0;
            while(first < piece.size() && std::isspace((unsigned char)piece[first])) {
                ++first;
            }
            piece.erase(0, first);
        }
        ret += piece;
        column += piece.size();
    };

    size_t start = 0;
    while(start < desc.size()) {
        // Each piece after the first carries the white space before it: "ab cd" is emitted as "ab"
        // and " cd". Starting one past the piece's beginning steps over that space, so the loop
        // always advances.
        size_t end = start + 1;
        while(end < desc.size() && !std::isspace((unsigned char)desc[end])) {
            ++end;
        }
        emit(desc.substr(start, end - start));
        start = end;
    }
    // Passed as one piece, so the default is not broken at the spaces inside it.
    emit(" [" + defaultText + "]");
    return ret;
}
