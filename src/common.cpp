/*
 * Implements the shared text conversions, UTF-8 filtering, random seeding, log output and panics.
 * The sanitizer and the code point decoder both run on walkUTF8, so they agree on which sequences
 * are kept. A log line or a panic message is built completely before it goes to standard error,
 * and a panic then cleans up and ends the process.
 */
#include "common.hpp"

#include <array>
#include <cstdlib>
#include <iostream>

#include "cef_logging.hpp"
#include "cef_string.hpp"
#include "temp_dir.hpp"

std::atomic<bool> cefFatalPanicEnabled{false};

void enableCEFFatalPanic() {
    cefFatalPanicEnabled.store(true);
}

std::string toString(const char* value) {
    return std::string(value);
}

std::string toString(const std::string& value) {
    return value;
}

std::string toString(const std::wstring& value) {
    return CefString(value).ToString();
}

std::string toString(const std::filesystem::path& value) {
    return value.string();
}

std::string asciiToLower(std::string str) {
    for(char& c : str) {
        if(c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    return str;
}

namespace {

// Walks the text, calling onKept(position, length, codePoint) for every byte
// or sequence kept; everything else is skipped one byte at a time.
template <typename OnKept>
void walkUTF8(const std::string& str, OnKept onKept) {
    size_t i = 0;
    while(i < str.size()) {
        unsigned char lead = (unsigned char)str[i];
        if(lead == 0) {
            ++i;
            continue;
        }
        if(lead < 0x80) {
            onKept(i, 1, (uint32_t)lead);
            ++i;
            continue;
        }
        size_t length;
        if((lead & 0xE0) == 0xC0) {
            length = 2;
        } else if((lead & 0xF0) == 0xE0) {
            length = 3;
        } else if((lead & 0xF8) == 0xF0) {
            length = 4;
        } else {
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text loses its lead byte here. Continuation bytes
        // left behind match no lead pattern and are dropped one by one.
        if(str.size() - i < length) {
            ++i;
            continue;
        }
        // The shift leaves just the payload bits of the lead: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For the bytes C3 A9 this gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
        uint32_t value = lead & (0x7F >> length);
        bool wellFormed = true;
        for(size_t j = 1; j < length && wellFormed; ++j) {
            unsigned char cont = (unsigned char)str[i + j];
            wellFormed = (cont & 0xC0) == 0x80;
            value = (value << 6) | (cont & 0x3F);
        }
        // Refuses values written longer than needed, surrogates and anything above 0x10FFFF. C0
        // 80, for example, decodes to 0, which is too small for two bytes.
        bool suitsLength =
            (length == 2 && value >= 0x80 && value <= 0x7FF) ||
            (length == 3 && ((value >= 0x800 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0xFFFF))) ||
            (length == 4 && value >= 0x10000 && value <= 0x10FFFF);
        if(!wellFormed || !suitsLength) {
            // Skips one byte and not the whole length, since a valid character may start right
            // after the bad lead.
            ++i;
            continue;
        }
        onKept(i, length, value);
        i += length;
    }
}

}

std::string utf8Prefix(const std::string& text, size_t maxBytes) {
    if(text.size() <= maxBytes) {
        return text;
    }
    // text[end] is the first byte left out. If it continues a character, the cut moves back to
    // that character's lead: C3 A9 limited to 1 byte gives an empty text.
    size_t end = maxBytes;
    while(end > 0 && ((unsigned char)text[end] & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

std::string sanitizeUTF8String(const std::string& str) {
    std::string ret;
    walkUTF8(str, [&](size_t pos, size_t length, uint32_t) { ret.append(str, pos, length); });
    return ret;
}

std::vector<uint32_t> utf8ToCodepoints(const std::string& str) {
    std::vector<uint32_t> ret;
    walkUTF8(str, [&](size_t, size_t, uint32_t codePoint) { ret.push_back(codePoint); });
    return ret;
}

std::mt19937 seededRandomEngine() {
    std::random_device device;
    std::array<std::random_device::result_type, std::mt19937::state_size> words;
    for(auto& word : words) {
        word = device();
    }
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937(seq);
}

LogWriter::LogWriter(const char* level, const char* file, int line)
    : level_(level),
      location_(std::string(file) + ":" + toString(line))
{}

LogWriter::LogWriter(const char* level, std::string location)
    : level_(level),
      location_(std::move(location))
{}

void LogWriter::write(const std::string& line) {
    std::cerr << line;
}

PanicWriter::PanicWriter(const char* file, int line)
    : location_(std::string(file) + ":" + toString(line))
{}

PanicWriter::PanicWriter(std::string location)
    : location_(std::move(location))
{}

PanicWriter::~PanicWriter() {
    panic("");
}

void PanicWriter::panic(const std::string& message) {
    std::ostringstream ss;
    ss << "PANIC @ " << location_;
    if(!message.empty()) {
        ss << ": " << message;
    }
    ss << '\n';
    std::cerr << ss.str();
    std::cerr.flush();
    // abort runs no destructors, so the temporary folders need this explicit call. It comes before
    // the fatal CEF log entry, which can itself end the process.
    TempDir::removeAllAtPanic();
    if(cefFatalPanicEnabled.load() && cef_get_min_log_level() <= CEF_LOG_SEVERITY_FATAL) {
        cef_log(__FILE__, __LINE__, CEF_LOG_SEVERITY_FATAL, "");
    }
    abort();
}
