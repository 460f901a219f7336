/*
 * Decodes a chunked body piece by piece: feed takes whatever bytes have arrived, moves the chunk
 * data out and leaves an unfinished line in input for the next call. part_, left_ and malformed_
 * carry the position between calls, and bytes behind the body's end stay in input. After Done or
 * Malformed a further call takes nothing and gives the same state, so a new body needs a new
 * decoder.
 */
#include "http_chunked_body.hpp"

#include <algorithm>

namespace ambertallow {

namespace {

// Longer size or trailer lines are refused.
const size_t MaxLineBytes = 4096;
// At most 15 hexadecimal digits, so that a size always fits.
const size_t MaxSizeDigits = 15;

int hexValue(char c) {
    if(c >= '0' && c <= '9') {
        return c - '0';
    }
    if(c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if(c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}

ChunkedBodyDecoder::State ChunkedBodyDecoder::feed(std::string& input, std::string& data) {
    size_t used = 0;
    std::string line;
    while(!malformed_ && part_ != Part::Done) {
        if(part_ == Part::Data) {
            size_t n = (size_t)std::min<uint64_t>(left_, input.size() - used);
            if(n == 0) {
                break;
            }
            data.append(input, used, n);
            used += n;
            left_ -= n;
            if(left_ == 0) {
                part_ = Part::DataEnd;
            }
            continue;
        }
        // Lines are taken from the front of input, so the data counted in used goes first; used
        // restarts at 0 so that the erase after the loop does not remove bytes twice.
        input.erase(0, used);
        used = 0;
        if(!takeLine_(input, line)) {
            break;
        }
        if(part_ == Part::SizeLine) {
            malformed_ = !startChunk_(line);
        } else if(part_ == Part::DataEnd) {
            malformed_ = !line.empty();
            part_ = Part::SizeLine;
        } else if(line.empty()) {
            part_ = Part::Done;
        }
    }
    input.erase(0, used);
    if(malformed_) {
        return State::Malformed;
    }
    return part_ == Part::Done ? State::Done : State::More;
}

// Takes one line ended by CRLF (or LF) from the front of input.
bool ChunkedBodyDecoder::takeLine_(std::string& input, std::string& line) {
    size_t end = input.find('\n');
    if(end == std::string::npos) {
        // A line still without its end is refused once it is too long, so input does not grow
        // while waiting for one.
        malformed_ = input.size() > MaxLineBytes;
        return false;
    }
    if(end > MaxLineBytes) {
        malformed_ = true;
        return false;
    }
    line = input.substr(0, end > 0 && input[end - 1] == '\r' ? end - 1 : end);
    input.erase(0, end + 1);
    return true;
}

// A size line: hexadecimal digits, then nothing or chunk extensions after ';'.
bool ChunkedBodyDecoder::startChunk_(const std::string& line) {
    size_t digits = 0;
    uint64_t size = 0;
    while(digits < line.size() && hexValue(line[digits]) >= 0) {
        size = size * 16 + (uint64_t)hexValue(line[digits]);
        ++digits;
    }
    // Fifteen digits are 60 bits; a longer number may have overflowed in the loop but is refused
    // here. For "1a;x" the loop gives 1 * 16 + 10 = 26 and stops at ';'.
    if(digits == 0 || digits > MaxSizeDigits) {
        return false;
    }
    size_t rest = line.find_first_not_of(" \t", digits);
    if(rest != std::string::npos && line[rest] != ';') {
        return false;
    }
    for(char c : line) {
        if((unsigned char)c < 0x20 && c != '\t') {
            return false;
        }
    }
    left_ = size;
    part_ = size == 0 ? Part::Trailer : Part::Data;
    return true;
}

}
