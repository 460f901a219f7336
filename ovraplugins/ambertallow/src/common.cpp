/*
 * Holds the plug-in's log and panic sinks, the per-thread API mark and the text conversions. A
 * message built by LogWriter or PanicWriter goes to the sink installed at that moment, under that
 * sink's mutex. A log call then returns, while a panic ends the process whatever its sink does.
 * The UTF-8 filters share one sequence checker and differ in what they do with bytes that fail it.
 */
#include "common.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform.hpp"

namespace ambertallow {

thread_local bool inAPIThread_ = false;
thread_local bool threadRunningPumpEvents = false;
thread_local TaskQueue* activeTaskQueue = nullptr;

namespace {

// Both sinks are constant-initialised where possible and destroyed when the
// library is unloaded, which releases whatever the host attached to them.
// Declared log first, so that the panic sink is destroyed before it.
std::mutex globalLogCallbackMutex;
LogCallback globalLogCallback = defaultLogCallback;
// A separate mutex lets a panic raised inside a log sink, such as the level check in
// defaultLogCallback, still be reported while the log mutex is held.
std::mutex globalPanicCallbackMutex;
PanicCallback globalPanicCallback = defaultPanicCallback;

}

void defaultLogCallback(LogLevel logLevel, const char* location, const char* msg) {
    const char* word;
    if(logLevel == LogLevel::Error) {
        word = "ERROR";
    } else if(logLevel == LogLevel::Warning) {
        word = "WARNING";
    } else {
        REQUIRE(logLevel == LogLevel::Info);
        word = "INFO";
    }
    std::string line = word;
    line += " @ ambertallow-plugin ";
    line += location;
    line += " -- ";
    line += msg;
    line += '\n';
    platform::writeToStandardError(line);
}

void defaultPanicCallback(const char* location, const char* msg) {
    std::string text = "PANIC @ ambertallow-plugin ";
    text += location;
    if(*msg != '\0') {
        text += ": ";
        text += msg;
    }
    text += '\n';
    platform::writeToStandardError(text);
    abort();
}

void setLogCallback(LogCallback callback) {
    std::lock_guard<std::mutex> lock(globalLogCallbackMutex);
    // The global is never left empty, so LogWriter::write can call it without a check.
    LogCallback local = callback ? callback : LogCallback(defaultLogCallback);
    std::swap(local, globalLogCallback);
}

void setPanicCallback(PanicCallback callback) {
    std::lock_guard<std::mutex> lock(globalPanicCallbackMutex);
    PanicCallback local = callback ? callback : PanicCallback(defaultPanicCallback);
    std::swap(local, globalPanicCallback);
}

LogWriter::LogWriter(LogLevel logLevel, const char* file, int line)
    : logLevel_(logLevel),
      location_(std::string(file) + ":" + std::to_string(line))
{}

void LogWriter::write(const std::string& msg) {
    std::lock_guard<std::mutex> lock(globalLogCallbackMutex);
    // The sink runs with the mutex held, so it must neither log nor replace the log sink itself:
    // std::mutex is not recursive.
    globalLogCallback(logLevel_, location_.c_str(), msg.c_str());
}

PanicWriter::PanicWriter(const char* file, int line)
    : location_(std::string(file) + ":" + std::to_string(line))
{}

PanicWriter::~PanicWriter() {
    panic("");
}

void PanicWriter::panic(const std::string& msg) {
    // Locked by hand and never unlocked, because no path leads out of this function. A second
    // thread that panics waits here until the process ends.
    globalPanicCallbackMutex.lock();
    globalPanicCallback(location_.c_str(), msg.c_str());
    // Ends the process when an installed sink returns, which keeps the noreturn promise.
    abort();
}

void enterAPIThread() {
    if(inAPIThread_) {
        PANIC("Plugin API call made while another API call is running in the same thread");
    }
    inAPIThread_ = true;
}

void leaveAPIThread() {
    REQUIRE(inAPIThread_);
    inAPIThread_ = false;
}

std::string toString(const char* value) {
    return std::string(value);
}

std::string toString(const std::string& value) {
    return value;
}

std::string toString(const std::filesystem::path& value) {
    return value.string();
}

// Reads each wchar_t as one code point and writes it as one to four bytes. For example, 0x20AC
// takes the three-byte branch and gives E2 82 AC.
std::string toString(const std::wstring& value) {
    std::string ret;
    for(wchar_t wc : value) {
        uint32_t c = (uint32_t)wc;
        if(c < 0x80) {
            ret.push_back((char)c);
        } else if(c < 0x800) {
            ret.push_back((char)(0xC0 | (c >> 6)));
            ret.push_back((char)(0x80 | (c & 0x3F)));
        } else if(c < 0x10000) {
            ret.push_back((char)(0xE0 | (c >> 12)));
            ret.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            ret.push_back((char)(0x80 | (c & 0x3F)));
        } else {
            ret.push_back((char)(0xF0 | (c >> 18)));
            ret.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
            ret.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            ret.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return ret;
}

char* createMallocString(std::string str) {
    char* ret = (char*)malloc(str.size() + 1);
    REQUIRE(ret != nullptr);
    // Copies the terminator too, so an empty string still yields a valid one-byte block.
    memcpy(ret, str.c_str(), str.size() + 1);
    return ret;
}

namespace {

// The length of the well-formed UTF-8 sequence at pos, 0 when there is none.
size_t wellFormedUTF8Length(const std::string& str, size_t pos) {
    unsigned char lead = (unsigned char)str[pos];
    if(lead < 0x80) {
        return 1;
    }
    size_t length;
    if((lead & 0xE0) == 0xC0) {
        length = 2;
    } else if((lead & 0xF0) == 0xE0) {
        length = 3;
    } else if((lead & 0xF8) == 0xF0) {
        length = 4;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the string
    // counts as malformed.
    if(str.size() - pos < length) {
        return 0;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for length 2, 3 or
    // 4. C3 A9 starts with 3 and ends as 0xE9.
    uint32_t codePoint = lead & (0x7F >> length);
    for(size_t j = 1; j < length; ++j) {
        unsigned char cont = (unsigned char)str[pos + j];
        if((cont & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (cont & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF. C0 80 decodes to 0, which is
    // below 0x80, so it is not accepted as a two-byte sequence.
    bool inRange =
        (length == 2 && codePoint >= 0x80 && codePoint <= 0x7FF) ||
        (length == 3 && ((codePoint >= 0x800 && codePoint <= 0xD7FF) || (codePoint >= 0xE000 && codePoint <= 0xFFFF))) ||
        (length == 4 && codePoint >= 0x10000 && codePoint <= 0x10FFFF);
    return inRange ? length : 0;
}

}

std::string sanitizeUTF8(std::string str) {
    std::string ret;
    size_t i = 0;
    while(i < str.size()) {
        size_t length = str[i] == '\0' ? 0 : wellFormedUTF8Length(str, i);
        ret.append(str, i, length);
        // A rejected byte has length 0 but must still be stepped over, or the loop would not end.
        // Only that byte is dropped: E2 41 leaves "A".
        i += std::max<size_t>(length, 1);
    }
    return ret;
}

std::string utf8OrLatin1(const std::string& str) {
    std::string ret;
    size_t i = 0;
    while(i < str.size()) {
        size_t length = wellFormedUTF8Length(str, i);
        if(length > 0) {
            ret.append(str, i, length);
            i += length;
            continue;
        }
        unsigned char byte = (unsigned char)str[i++];
        // ASCII is well-formed, so a byte that gets here is at least 0x80.
        if(byte < 0xA0) {
            ret.push_back('_');
        } else {
            // Two bytes are enough for 0xA0 to 0xFF: E9 becomes C3 A9.
            ret.push_back((char)(0xC0 | (byte >> 6)));
            ret.push_back((char)(0x80 | (byte & 0x3F)));
        }
    }
    return ret;
}

}
