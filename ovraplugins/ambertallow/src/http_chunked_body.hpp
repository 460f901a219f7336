#pragma once

// Decodes a request body sent with the chunked transfer coding as its bytes
// arrive, so that the HTTP listener knows where the body ends.

#include <cstdint>
#include <string>
#include <string_view>

namespace ambertallow {

class ChunkedBodyDecoder {
public:
    enum class State { More, Done, Malformed };

    // Takes bytes from the front of input up to the body's end, removes them
    // and appends the decoded data to data.
    State feed(std::string& input, std::string& data);

private:
    enum class Part { SizeLine, Data, DataEnd, Trailer, Done };

    bool takeLine_(std::string& input, std::string& line);
    bool startChunk_(const std::string& line);

    Part part_ = Part::SizeLine;
    uint64_t left_ = 0;
    bool malformed_ = false;
};

}
