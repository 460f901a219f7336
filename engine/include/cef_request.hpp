#pragma once

// A web request as the engine hands it to the host's scheme handlers, with its
// upload data. Plain holders of what they were given, used by one thread at
// a time.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cef_base.hpp"
#include "cef_string.hpp"

enum cef_postdataelement_type_t {
    PDE_TYPE_EMPTY = 0,
    PDE_TYPE_BYTES,
    PDE_TYPE_FILE,
};

// One part of a request's upload data: bytes, a file name or nothing.
class CefPostDataElement : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefPostDataElement> Create();

    void SetToEmpty();
    void SetToFile(const CefString& fileName);
    void SetToBytes(size_t size, const void* bytes);

    cef_postdataelement_type_t GetType() const;
    CefString GetFile() const;
    size_t GetBytesCount() const;
    // Copies up to size bytes into bytes; returns how many.
    size_t GetBytes(size_t size, void* bytes) const;

private:
    CefPostDataElement() = default;

    cef_postdataelement_type_t type_ = PDE_TYPE_EMPTY;
    std::vector<unsigned char> bytes_;
    CefString file_;

    IMPLEMENT_REFCOUNTING(CefPostDataElement);
};

// A request's upload data: its elements in order.
class CefPostData : public virtual CefBaseRefCounted {
public:
    using ElementVector = std::vector<CefRefPtr<CefPostDataElement>>;

    static CefRefPtr<CefPostData> Create();

    size_t GetElementCount() const;
    void GetElements(ElementVector& elements) const;
    bool AddElement(CefRefPtr<CefPostDataElement> element);

private:
    CefPostData() = default;

    ElementVector elements_;

    IMPLEMENT_REFCOUNTING(CefPostData);
};

class CefRequest : public virtual CefBaseRefCounted {
public:
    // A GET request without an address or upload data.
    static CefRefPtr<CefRequest> Create();

    CefString GetURL() const;
    void SetURL(const CefString& url);
    CefString GetMethod() const;
    void SetMethod(const CefString& method);
    // Null when the request has no upload data.
    CefRefPtr<CefPostData> GetPostData() const;
    void SetPostData(CefRefPtr<CefPostData> postData);
    // A request header such as "Origin" or "Referer", the name matched without
    // regard to case; empty when the request does not carry it.
    CefString GetHeaderByName(const CefString& name) const;
    void SetHeaderByName(const CefString& name, const CefString& value, bool overwrite);

private:
    CefRequest() = default;

    CefString url_;
    CefString method_ = "GET";
    CefRefPtr<CefPostData> postData_;
    std::vector<std::pair<std::string, std::string>> headers_;

    IMPLEMENT_REFCOUNTING(CefRequest);
};
