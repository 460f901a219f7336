/*
 * Holds an immutable copy of a block of bytes. Empty or null data gives no object at all.
 */
#include "cef_values.hpp"

#include <algorithm>
#include <cstring>

CefRefPtr<CefBinaryValue> CefBinaryValue::Create(const void* data, size_t dataSize) {
    if(data == nullptr || dataSize == 0) {
        return nullptr;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    return new CefBinaryValue(std::vector<unsigned char>(bytes, bytes + dataSize));
}

size_t CefBinaryValue::GetData(void* buffer, size_t bufferSize, size_t dataOffset) const {
    // Also keeps the subtraction below from wrapping. With 10 bytes, offset 8 and a buffer of 4,
    // two bytes are copied.
    if(buffer == nullptr || dataOffset >= bytes_.size()) {
        return 0;
    }
    size_t count = std::min(bufferSize, bytes_.size() - dataOffset);
    memcpy(buffer, bytes_.data() + dataOffset, count);
    return count;
}
