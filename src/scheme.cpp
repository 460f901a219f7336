/*
 * Answers requests for the scheme's addresses from a body built up front. Create picks the page
 * and gives it to a SchemeResourceHandler, whose Open accepts at once; GetResponseHeaders
 * announces the full length, and Skip and Read then move readPos_ through body_ until nothing is
 * left.
 */
#include "scheme.hpp"

#include <algorithm>
#include <cstring>

#include "bookmarks.hpp"
#include "common.hpp"

const char* const SchemeName = "wandelcroft";
const char* const BookmarksPageURL = "wandelcroft://bookmarks/";

namespace {

const char* const BookmarksPageOrigin = "wandelcroft://bookmarks";

const std::string NotFoundPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"UTF-8\">"
    "<title>404 Not Found</title></head><body><h1>404 Not Found</h1></body></html>\n";

// The request as the bookmarks page sees it: a post that did not come from the
// page itself is answered as a plain visit, so it removes nothing.
CefRefPtr<CefRequest> admittedBookmarksRequest(CefRefPtr<CefRequest> request) {
    if(request->GetMethod().ToString() != "POST" || isPostFromBookmarksPage(*request)) {
        return request;
    }
    WARNING_LOG("Ignoring a form post to ", BookmarksPageURL, " that was not sent by the bookmarks page");
    // Only the address is carried over, so neither the method nor the form data reaches
    // handleBookmarksRequest.
    CefRefPtr<CefRequest> visit = CefRequest::Create();
    visit->SetURL(request->GetURL());
    return visit;
}

}

// A named origin decides alone, whatever the referrer says. Both comparisons are exact: the origin
// has no trailing slash, the referrer must have one.
bool isPostFromBookmarksPage(const CefRequest& request) {
    std::string origin = request.GetHeaderByName("Origin").ToString();
    if(!origin.empty() && origin != "null") {
        return origin == BookmarksPageOrigin;
    }
    // No origin, or an opaque one: only the page's own address as referrer will do.
    return request.GetHeaderByName("Referer").ToString() == BookmarksPageURL;
}

CefRefPtr<CefResourceHandler> SchemeHandlerFactory::Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                                                           CefRefPtr<CefRequest> request) {
    REQUIRE(request);
    // The whole address must match, so the bookmarks address with a query added gets the 404 page.
    if(request->GetURL().ToString() != BookmarksPageURL) {
        return new SchemeResourceHandler(404, "Not Found", NotFoundPage);
    }
    return new SchemeResourceHandler(200, "OK", handleBookmarksRequest(admittedBookmarksRequest(request)));
}

SchemeResourceHandler::SchemeResourceHandler(int statusCode, std::string statusText, std::string body)
    : statusCode_(statusCode),
      statusText_(std::move(statusText)),
      body_(std::move(body)),
      readPos_(0)
{}

bool SchemeResourceHandler::Open(CefRefPtr<CefRequest>, bool& handleRequest, CefRefPtr<CefCallback>) {
    handleRequest = true;
    return true;
}

void SchemeResourceHandler::GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength, CefString&) {
    responseLength = (int64_t)body_.size();
    response->SetStatus(statusCode_);
    response->SetStatusText(statusText_);
    response->SetMimeType("text/html");
    response->SetCharset("UTF-8");
}

// Clamps to what is left: with 100 bytes and readPos_ at 90, a skip of 20 moves by 10. With
// nothing left it fails with a negative count.
bool SchemeResourceHandler::Skip(int64_t bytesToSkip, int64_t& bytesSkipped, CefRefPtr<CefResourceSkipCallback>) {
    int64_t skipCount = std::min(bytesToSkip, (int64_t)(body_.size() - readPos_));
    REQUIRE(skipCount >= (int64_t)0);
    if(skipCount == 0) {
        bytesSkipped = -2;
        return false;
    }
    bytesSkipped = skipCount;
    readPos_ += (uint32_t)skipCount;
    return true;
}

// A 10-byte body read through a 4-byte buffer gives 4, 4 and 2 bytes, then 0 with false, which
// ends the response.
bool SchemeResourceHandler::Read(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefResourceReadCallback>) {
    int readCount = (int)std::min((int64_t)bytesToRead, (int64_t)(body_.size() - readPos_));
    REQUIRE(readCount >= 0);
    if(readCount == 0) {
        bytesRead = 0;
        return false;
    }
    std::memcpy(dataOut, body_.data() + readPos_, (size_t)readCount);
    bytesRead = readCount;
    readPos_ += (uint32_t)readCount;
    return true;
}

void SchemeResourceHandler::Cancel() {
    body_.clear();
    // Without this reset the remaining count, size minus position, would wrap below zero on the
    // emptied body.
    readPos_ = 0;
}
