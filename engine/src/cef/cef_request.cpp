/*
 * Holds the data of a request: URL, method, headers and an optional body made of elements. A body
 * element is empty, a file name or a block of bytes, and changing its kind drops what it held
 * before. Headers are kept as a list in the order they were first set, and their names are matched
 * without regard to case. Nothing here sends the request or reads a file.
 */
#include "cef_request.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

CefRefPtr<CefPostDataElement> CefPostDataElement::Create() {
    return new CefPostDataElement();
}

// Clears both kinds of content, so the other setters call it first and an element never carries a
// file name and bytes together.
void CefPostDataElement::SetToEmpty() {
    type_ = PDE_TYPE_EMPTY;
    bytes_.clear();
    file_.clear();
}

void CefPostDataElement::SetToFile(const CefString& fileName) {
    SetToEmpty();
    type_ = PDE_TYPE_FILE;
    file_ = fileName;
}

void CefPostDataElement::SetToBytes(size_t size, const void* bytes) {
    SetToEmpty();
    type_ = PDE_TYPE_BYTES;
    const unsigned char* begin = static_cast<const unsigned char*>(bytes);
    // The bytes are copied, so the caller may free its buffer afterwards.
    bytes_.assign(begin, begin + size);
}

cef_postdataelement_type_t CefPostDataElement::GetType() const {
    return type_;
}

CefString CefPostDataElement::GetFile() const {
    return file_;
}

size_t CefPostDataElement::GetBytesCount() const {
    return bytes_.size();
}

size_t CefPostDataElement::GetBytes(size_t size, void* bytes) const {
    // Copies no more than the caller's buffer holds and returns the number copied; a buffer of 4
    // for 10 stored bytes gets the first 4.
    size_t count = std::min(size, bytes_.size());
    if(count > 0) {
        memcpy(bytes, bytes_.data(), count);
    }
    return count;
}

CefRefPtr<CefPostData> CefPostData::Create() {
    return new CefPostData();
}

size_t CefPostData::GetElementCount() const {
    return elements_.size();
}

void CefPostData::GetElements(ElementVector& elements) const {
    // Replaces what the caller's vector held. The list is copied but the elements are shared, so a
    // change to an element shows in this body too.
    elements = elements_;
}

bool CefPostData::AddElement(CefRefPtr<CefPostDataElement> element) {
    // Null is refused here, so readers of the list need no null check.
    if(!element) {
        return false;
    }
    elements_.push_back(std::move(element));
    return true;
}

CefRefPtr<CefRequest> CefRequest::Create() {
    return new CefRequest();
}

CefString CefRequest::GetURL() const {
    return url_;
}

void CefRequest::SetURL(const CefString& url) {
    url_ = url;
}

CefString CefRequest::GetMethod() const {
    return method_;
}

void CefRequest::SetMethod(const CefString& method) {
    method_ = method;
}

CefRefPtr<CefPostData> CefRequest::GetPostData() const {
    return postData_;
}

void CefRequest::SetPostData(CefRefPtr<CefPostData> postData) {
    postData_ = std::move(postData);
}

namespace {

bool sameHeaderName(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // The casts matter: std::tolower is undefined for the negative values that a signed char
        // can hold.
        return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
    });
}

}

CefString CefRequest::GetHeaderByName(const CefString& name) const {
    std::string wanted = name.ToString();
    for(const auto& [headerName, value] : headers_) {
        if(sameHeaderName(headerName, wanted)) {
            return value;
        }
    }
    // A missing header and a header with an empty value look the same to the caller.
    return CefString();
}

void CefRequest::SetHeaderByName(const CefString& name, const CefString& value, bool overwrite) {
    std::string headerName = name.ToString();
    for(auto& header : headers_) {
        if(sameHeaderName(header.first, headerName)) {
            // Without overwrite an existing value wins. In both cases the name keeps the spelling
            // it was first set with, and no second entry is added.
            if(overwrite) {
                header.second = value.ToString();
            }
            return;
        }
    }
    headers_.emplace_back(std::move(headerName), value.ToString());
}
