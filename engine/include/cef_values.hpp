#pragma once

// A block of bytes held by the engine.

#include <cstddef>
#include <vector>

#include "cef_base.hpp"

class CefBinaryValue : public virtual CefBaseRefCounted {
public:
    // A copy of the bytes; null when size is 0 or data is null.
    static CefRefPtr<CefBinaryValue> Create(const void* data, size_t dataSize);

    size_t GetSize() const { return bytes_.size(); }
    // Copies up to bufferSize bytes from dataOffset on; returns how many.
    size_t GetData(void* buffer, size_t bufferSize, size_t dataOffset) const;

private:
    explicit CefBinaryValue(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

    std::vector<unsigned char> bytes_;

    IMPLEMENT_REFCOUNTING(CefBinaryValue);
};
