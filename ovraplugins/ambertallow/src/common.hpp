#pragma once

// Logging, requirement checks and panics with their plug-in-wide sinks, the
// API thread mark, and the small text helpers that the whole plug-in shares.
// Usable from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <filesystem>

namespace ambertallow {

enum class LogLevel : int { Info = 0, Warning = 1, Error = 2 };

using LogCallback = std::function<void(LogLevel logLevel, const char* location, const char* msg)>;
using PanicCallback = std::function<void(const char* location, const char* msg)>;

// Replace the plug-in-wide sinks; an empty function restores the default sink
// that writes to standard error. The previous sink is destroyed under the lock.
void setLogCallback(LogCallback callback);
void setPanicCallback(PanicCallback callback);

void defaultLogCallback(LogLevel logLevel, const char* location, const char* msg);
[[noreturn]] void defaultPanicCallback(const char* location, const char* msg);

class TaskQueue;

// Per-thread flags. Plain values only, so that the library can be unloaded
// without thread-exit destructors pointing into it.
extern thread_local bool inAPIThread_;
extern thread_local bool threadRunningPumpEvents;
extern thread_local TaskQueue* activeTaskQueue;

// Marks the calling thread as the API thread; nesting is fatal.
void enterAPIThread();
void leaveAPIThread();

// The API thread mark for one scope, for code that runs plug-in components
// outside a context (tests, benchmarks).
class APIThreadScope {
public:
    APIThreadScope() { enterAPIThread(); }
    ~APIThreadScope() { leaveAPIThread(); }
    APIThreadScope(const APIThreadScope&) = delete;
    APIThreadScope& operator=(const APIThreadScope&) = delete;
};

std::string toString(const char* value);
std::string toString(const std::string& value);
std::string toString(const std::wstring& value);
std::string toString(const std::filesystem::path& value);

template <typename T>
std::string toString(const T& value) {
    std::stringstream ss;
    ss << value;
    return ss.str();
}

// The value of the whole text, or none when the text is not exactly one value.
template <typename T>
std::optional<T> parseString(const std::string& str) {
    std::stringstream ss(str);
    T value;
    ss >> value;
    if(ss.fail() || !ss.eof()) {
        return std::nullopt;
    }
    return value;
}

// A NUL-terminated copy in malloc'd memory, freed by the receiver with ovraPluginAPI_free.
char* createMallocString(std::string str);

// Keeps only well-formed UTF-8 without NUL bytes.
std::string sanitizeUTF8(std::string str);

// Text from a client that may not use UTF-8, as UTF-8: well-formed sequences
// kept, every other byte read as a Latin-1 character, the control bytes
// 0x80 to 0x9F as '_'. No byte is lost.
std::string utf8OrLatin1(const std::string& str);

class LogWriter {
public:
    LogWriter(LogLevel logLevel, const char* file, int line);

    template <typename... T>
    void operator()(const T&... parts) {
        std::string msg;
        (msg.append(toString(parts)), ...);
        write(msg);
    }

    void write(const std::string& msg);

private:
    LogLevel logLevel_;
    std::string location_;
};

class PanicWriter {
public:
    PanicWriter(const char* file, int line);
    PanicWriter(const PanicWriter&) = delete;
    PanicWriter& operator=(const PanicWriter&) = delete;

    // Reached only when building the message threw.
    ~PanicWriter();

    template <typename... T>
    [[noreturn]] void operator()(const T&... parts) {
        std::string msg;
        (msg.append(toString(parts)), ...);
        panic(msg);
    }

    [[noreturn]] void panic(const std::string& msg);

private:
    std::string location_;
};

}

#define INFO_LOG(...) ::ambertallow::LogWriter(::ambertallow::LogLevel::Info, __FILE__, __LINE__)(__VA_ARGS__)
#define WARNING_LOG(...) ::ambertallow::LogWriter(::ambertallow::LogLevel::Warning, __FILE__, __LINE__)(__VA_ARGS__)
#define ERROR_LOG(...) ::ambertallow::LogWriter(::ambertallow::LogLevel::Error, __FILE__, __LINE__)(__VA_ARGS__)
#define PANIC(...) ::ambertallow::PanicWriter(__FILE__, __LINE__)(__VA_ARGS__)
#define REQUIRE(e) \
    do { \
        if(!(e)) { \
            PANIC("Requirement '" #e "' failed"); \
        } \
    } while(false)
#define REQUIRE_API_THREAD \
    do { \
        if(!::ambertallow::inAPIThread_) { \
            PANIC("REQUIRE_API_THREAD failed"); \
        } \
    } while(false)
