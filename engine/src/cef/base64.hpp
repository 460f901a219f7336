#pragma once

// Base64 decoding straight into bytes, without converting the text.

#include <string_view>
#include <vector>

namespace engine {

// The bytes of canonical padded standard base64 (RFC 4648 alphabet), in place
// of out's content; false on any flaw (out then undefined).
bool decodeBase64(std::string_view text, std::vector<unsigned char>& out);

}
