/*
 * Turns the host's name and value pairs into a Context. createContext starts from the defaults in
 * ParsedOptions, lets applyOption overwrite them pair by pair, and builds the Context only once
 * every pair has been accepted. A name given twice is applied twice, so the later value wins. The
 * texts in buildOptionDocs are written apart from the parsing, so a change to an option's name,
 * range or accepted words has to be made in both places.
 */
#include "options.hpp"

#include "context.hpp"
#include "platform.hpp"

#include <set>

namespace ambertallow {

namespace {

const char* const DefaultListenAddr = "127.0.0.1:8080";
const int DefaultMaxThreads = 100;
// One above the highest JPEG quality, so that a single int can carry either choice.
const int PNGQuality = 101;
const size_t MaxProgramNameLength = 60;

// Looked up after toLowerASCII, so entries in both sets must be lower case.
const std::set<std::string> yesWords = {"1", "yes", "true", "enable", "enabled"};
const std::set<std::string> noWords = {"0", "no", "false", "disable", "disabled"};

// Changes only A to Z, independent of the process locale, unlike tolower.
std::string toLowerASCII(std::string text) {
    for(char& c : text) {
        if(c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    return text;
}

std::string invalidValue(const std::string& value, const std::string& option) {
    return "Invalid value '" + value + "' for option " + option;
}

struct ParsedOptions {
    int defaultQuality = PNGQuality;
    // The parse result is dereferenced without a check, so DefaultListenAddr must remain a text
    // that SocketAddress::parse accepts.
    SocketAddress httpListenAddr = *SocketAddress::parse(DefaultListenAddr);
    int httpMaxThreads = DefaultMaxThreads;
    std::string httpAuthCredentials;
    bool allowQualitySelector = true;
    bool navigationForwarding = true;
};

// An empty result means an unknown word, which is not the same as false; callers have to test the
// optional before its value.
std::optional<bool> parseYesNo(const std::string& value) {
    std::string lower = toLowerASCII(value);
    if(yesWords.count(lower)) {
        return true;
    }
    if(noWords.count(lower)) {
        return false;
    }
    return std::nullopt;
}

// Applies one option; the error text when it is bad.
std::optional<std::string> applyOption(ParsedOptions& parsed, const std::string& name, const std::string& value) {
    // Option names are compared exactly, while the value "png" is accepted in any letter case. The
    // number 101 is refused below, so PNG can be chosen only by its name.
    if(name == "default-quality") {
        if(toLowerASCII(value) == "png") {
            parsed.defaultQuality = PNGQuality;
            return std::nullopt;
        }
        std::optional<int> quality = parseString<int>(value);
        if(!quality || *quality < 10 || *quality > 100) {
            return invalidValue(value, name);
        }
        parsed.defaultQuality = *quality;
    } else if(name == "http-listen-addr") {
        std::optional<SocketAddress> address = SocketAddress::parse(value);
        if(!address) {
            return invalidValue(value, name);
        }
        parsed.httpListenAddr = *address;
    } else if(name == "http-max-threads") {
        std::optional<int> count = parseString<int>(value);
        if(!count || *count <= 0) {
            return invalidValue(value, name);
        }
        parsed.httpMaxThreads = *count;
    } else if(name == "http-auth") {
        // The second member is the credentials on success and the error text on failure, so the
        // flag must be read first.
        std::pair<bool, std::string> auth = parseHTTPAuthOption(value);
        if(!auth.first) {
            return auth.second;
        }
        parsed.httpAuthCredentials = auth.second;
    } else if(name == "quality-selector" || name == "navigation-forwarding") {
        // Both switches share this parsing; the conditional expression below selects which member
        // of parsed is assigned.
        std::optional<bool> flag = parseYesNo(value);
        if(!flag) {
            return invalidValue(value, name);
        }
        (name == "quality-selector" ? parsed.allowQualitySelector : parsed.navigationForwarding) = *flag;
    } else {
        return "Unrecognized option '" + name + "'";
    }
    return std::nullopt;
}

}

std::vector<OptionDoc> buildOptionDocs() {
    return {
        {"default-quality", "QUALITY", "initial image quality for each window (10..100 or PNG)", "default: PNG"},
        {"http-listen-addr", "IP:PORT", "bind address and port for the HTTP server", std::string("default: ") + DefaultListenAddr},
        {"http-max-threads", "COUNT", "maximum number of HTTP server threads", "default: " + toString(DefaultMaxThreads)},
        {
            "http-auth",
            "USER:PASSWORD",
            "if nonempty, the client is required to authenticate using HTTP basic authentication with given "
            "username and password; if the special value 'env' is specified, the value is read from the "
            "environment variable HTTP_AUTH_CREDENTIALS",
            "default empty"
        },
        {"quality-selector", "YES/NO", "make image quality adjustable using a quality selector widget", "default: yes"},
        {
            "navigation-forwarding",
            "YES/NO",
            "forward client back/forward buttons to the program; may have compatibility issues with some clients",
            "default: yes"
        },
    };
}

std::variant<std::shared_ptr<Context>, std::string> createContext(
    const std::vector<std::pair<std::string, std::string>>& options,
    const std::string& programName
) {
    ParsedOptions parsed;
    for(const std::pair<std::string, std::string>& option : options) {
        // Returns at the first error, so later pairs are not looked at.
        if(std::optional<std::string> error = applyOption(parsed, option.first, option.second)) {
            return *error;
        }
    }
    return std::make_shared<Context>(
        parsed.defaultQuality,
        parsed.httpListenAddr,
        parsed.httpMaxThreads,
        parsed.httpAuthCredentials,
        parsed.allowQualitySelector,
        parsed.navigationForwarding,
        programName
    );
}

std::pair<bool, std::string> parseHTTPAuthOption(const std::string& value) {
    if(value.empty()) {
        return {true, ""};
    }
    std::string candidate = value;
    // Only the exact lower-case word selects the variable; "ENV" goes on to the colon check and is
    // refused there.
    if(value == "env") {
        // Neither processes started later (the host's browser engine) nor
        // readers of this process's environment may see the password.
        std::optional<std::string> env = platform::takeEnvironmentVariable("HTTP_AUTH_CREDENTIALS");
        if(!env) {
            return {false, "Option http-auth set to 'env' but environment variable HTTP_AUTH_CREDENTIALS is missing"};
        }
        candidate = *env;
    }
    // The first colon ends the user name, so "user:a:b" passes with the password "a:b", while ":a"
    // and "user:" are refused. An empty environment variable has no colon and is refused too,
    // unlike an empty option value, which turns authentication off.
    size_t colon = candidate.find(':');
    if(colon == std::string::npos || colon == 0 || colon == candidate.size() - 1) {
        return {false, "Invalid value for option http-auth"};
    }
    return {true, candidate};
}

std::string sanitizeProgramName(const std::string& name) {
    std::string result;
    for(char c : name) {
        // Works byte by byte, so a UTF-8 letter outside ASCII loses all its bytes; "My App (2)!"
        // becomes "My App 2".
        bool kept = c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if(!kept) {
            continue;
        }
        // Tested before appending, so the dots appear only when a 61st kept character exists; a
        // name with exactly 60 stays whole.
        if(result.size() == MaxProgramNameLength) {
            result += "...";
            break;
        }
        result.push_back(c);
    }
    return result.empty() ? "ambertallow" : result;
}

}
