#pragma once

// Logging, requirement checks and panics, and the small text and random
// helpers that the whole host shares. Usable from any thread.

#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "cef_task.hpp"

// Set once CEF runs: from then on a panic also reports through CEF's fatal log.
extern std::atomic<bool> cefFatalPanicEnabled;

void enableCEFFatalPanic();

std::string toString(const char* value);
std::string toString(const std::string& value);
// UTF-8 from the wide string's UTF-16 (UTF-32 on this platform) text.
std::string toString(const std::wstring& value);
// The path's UTF-8 text.
std::string toString(const std::filesystem::path& value);

// The text that inserting the value into a fresh string stream gives.
template <typename T>
std::string toString(const T& value) {
    std::ostringstream ss;
    ss << value;
    return ss.str();
}

// The value of the whole text read by stream extraction (leading white space
// allowed, nothing after the value), or none. An unsigned type refuses a sign,
// so "-1" does not wrap around.
template <typename T>
std::optional<T> parseString(const std::string& str) {
    if constexpr(std::is_unsigned_v<T>) {
        size_t first = 0;
        while(first < str.size() && std::isspace((unsigned char)str[first])) {
            ++first;
        }
        if(first < str.size() && (str[first] == '-' || str[first] == '+')) {
            return std::nullopt;
        }
    }
    std::istringstream ss(str);
    T value;
    ss >> value;
    if(ss.fail() || !ss.eof()) {
        return std::nullopt;
    }
    return value;
}

// The text with the letters A to Z made lower case; every other byte unchanged.
std::string asciiToLower(std::string str);

// A copy that keeps ASCII except NUL and every well-formed UTF-8 sequence.
std::string sanitizeUTF8String(const std::string& str);

// The longest start of the valid UTF-8 text that has at most maxBytes bytes
// and ends at a character boundary.
std::string utf8Prefix(const std::string& text, size_t maxBytes);

// The code points of the sequences that sanitizeUTF8String keeps, in order.
std::vector<uint32_t> utf8ToCodepoints(const std::string& str);

// A Mersenne Twister seeded from 624 words of the random device.
std::mt19937 seededRandomEngine();

// One log line on standard error: "<LEVEL> @ <location> -- <parts>".
class LogWriter {
public:
    LogWriter(const char* level, const char* file, int line);
    LogWriter(const char* level, std::string location);

    template <typename... T>
    void operator()(const T&... parts) {
        std::string converted[] = {toString(parts)..., std::string()};
        std::ostringstream ss;
        ss << level_ << " @ " << location_ << " -- ";
        for(const std::string& part : converted) {
            ss << part;
        }
        ss << '\n';
        write(ss.str());
    }

private:
    static void write(const std::string& line);

    const char* level_;
    std::string location_;
};

// Ends the process with "PANIC @ <location>[: <message>]".
class PanicWriter {
public:
    PanicWriter(const char* file, int line);
    explicit PanicWriter(std::string location);
    PanicWriter(const PanicWriter&) = delete;
    PanicWriter& operator=(const PanicWriter&) = delete;

    // Reached only when building the message threw: panics with the location alone.
    ~PanicWriter();

    template <typename... T>
    [[noreturn]] void operator()(const T&... parts) {
        std::string message;
        (message.append(toString(parts)), ...);
        panic(message);
    }

    [[noreturn]] void panic(const std::string& message);

private:
    std::string location_;
};

#define INFO_LOG(...) LogWriter("INFO", __FILE__, __LINE__)(__VA_ARGS__)
#define WARNING_LOG(...) LogWriter("WARNING", __FILE__, __LINE__)(__VA_ARGS__)
#define ERROR_LOG(...) LogWriter("ERROR", __FILE__, __LINE__)(__VA_ARGS__)
#define PANIC(...) PanicWriter(__FILE__, __LINE__)(__VA_ARGS__)
#define REQUIRE(e) \
    do { \
        if(!(e)) { \
            PANIC("Requirement '" #e "' failed"); \
        } \
    } while(false)
// The host's objects live on the UI thread; its entry points say so.
#define REQUIRE_UI_THREAD() REQUIRE(CefCurrentlyOn(TID_UI))
