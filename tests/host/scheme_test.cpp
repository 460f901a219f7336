/*
 * Plays the browser's part towards the handler of the program's own address scheme: a request is
 * built, the factory makes a handler for it, and the answer is opened, described and read. The
 * fixture keeps one bookmark on disk, so the tests can see whether a form post removed it. The
 * remaining tests check the fixed 404 page and the rules for reading, skipping and cancelling a
 * body. A post may change bookmarks only if its headers show that it came from the bookmarks page.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bookmarks_test_support.hpp"
#include "cef_request.hpp"
#include "scheme.hpp"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The page is 138 bytes long, a number the tests for reading and skipping count with. Its first
// line, with the line break, takes 16 of them.
const std::string NotFoundPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>404 Not Found</title></head>"
    "<body><h1>404 Not Found</h1></body></html>\n";

struct Answer {
    int status;
    std::string statusText;
    std::string mimeType;
    std::string charset;
    // The length the handler announced, kept apart from the body so that the two can be compared.
    int64_t length;
    std::string body;
};

CefRefPtr<CefRequest> makeRequest(const std::string& url, const std::string& method = "GET") {
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    request->SetMethod(method);
    return request;
}

// A form post that ticks the bookmark, with the given request headers.
CefRefPtr<CefRequest> removalPost(uint64_t id, const std::vector<std::pair<std::string, std::string>>& headers) {
    CefRefPtr<CefRequest> request = makeRequest(BookmarksPageURL, "POST");
    // For id 4 the body is "bookmark4=on", what a browser sends for a ticked box of that name.
    std::string body = "bookmark" + std::to_string(id) + "=on";
    CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
    element->SetToBytes(body.size(), body.data());
    CefRefPtr<CefPostData> postData = CefPostData::Create();
    postData->AddElement(element);
    request->SetPostData(postData);
    for(const auto& [name, value] : headers) {
        // The last argument lets the value replace one that is already set under that name.
        request->SetHeaderByName(name, value, true);
    }
    return request;
}

CefRefPtr<CefResourceHandler> makeHandler(CefRefPtr<CefRequest> request) {
    CefRefPtr<SchemeHandlerFactory> factory = new SchemeHandlerFactory();
    // The browser and the frame are null, so a handler must be made from the scheme and the
    // request alone.
    return factory->Create(nullptr, nullptr, SchemeName, request);
}

// Reads the body in pieces of at most pieceSize bytes until the handler ends it.
std::string readAll(CefResourceHandler& handler, int pieceSize) {
    std::string body;
    std::vector<char> buffer(pieceSize);
    // Starts at -1 so that the final check for 0 proves that the handler set it.
    int bytesRead = -1;
    while(handler.Read(buffer.data(), pieceSize, bytesRead, nullptr)) {
        // A read that succeeds must deliver something; success with 0 bytes could keep this loop
        // going for ever.
        EXPECT_GT(bytesRead, 0);
        EXPECT_LE(bytesRead, pieceSize);
        body.append(buffer.data(), bytesRead);
    }
    EXPECT_EQ(bytesRead, 0);
    return body;
}

// Follows the order in which CEF uses a handler: open, then headers, then body. The callback is
// null, so the handler has to answer at once, which it signals by setting handleRequest to true.
Answer fetch(CefRefPtr<CefRequest> request) {
    CefRefPtr<CefResourceHandler> handler = makeHandler(request);
    bool handleRequest = false;
    EXPECT_TRUE(handler->Open(request, handleRequest, nullptr));
    EXPECT_TRUE(handleRequest);
    CefRefPtr<CefResponse> response = CefResponse::Create();
    Answer answer;
    CefString redirect;
    handler->GetResponseHeaders(response, answer.length, redirect);
    // Neither the page nor the 404 answer may redirect.
    EXPECT_TRUE(redirect.empty());
    answer.status = response->GetStatus();
    answer.statusText = response->GetStatusText().ToString();
    answer.mimeType = response->GetMimeType().ToString();
    answer.charset = response->GetCharset().ToString();
    answer.body = readAll(*handler, 4096);
    return answer;
}

}

class SchemeTest : public SettingsFolderTest {
protected:
    void SetUp() override {
        SettingsFolderTest::SetUp();
        // Comes after the base set-up, and the bookmark is written through the same helpers the
        // tests read it with.
        writeBookmark();
    }

    void writeBookmark() { writeFileBytes(bookmarkFile(), bookmarkFileBytes({{4, Bookmark{"http://a.example/", "A", 1}}})); }

    // Looks for the address in the raw file, so the answer does not depend on the code that parses
    // bookmarks.
    bool bookmarkKept() { return readFileBytes(bookmarkFile()).find("http://a.example/") != std::string::npos; }
};

TEST_F(SchemeTest, BookmarksPage_Answers200WithThePageAsHTML) {
    Answer answer = fetch(makeRequest(BookmarksPageURL));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.statusText, "OK");
    EXPECT_EQ(answer.mimeType, "text/html");
    EXPECT_EQ(answer.charset, "UTF-8");
    // The expected body comes from calling the page's function directly, which ties the scheme to
    // that function without repeating the page here.
    EXPECT_EQ(answer.body, handleBookmarksRequest(makeRequest(BookmarksPageURL)));
    // These are the character references for "http", the start of the bookmark's address: the page
    // writes it in escaped form.
    EXPECT_THAT(answer.body, HasSubstr("&#104;&#116;&#116;&#112;"));
    EXPECT_EQ(answer.length, (int64_t)answer.body.size());
}

TEST_F(SchemeTest, EveryOtherAddress_Answers404WithTheFixedPage) {
    // The address must match exactly: a query, a missing final slash, another host, a further
    // path, upper case and an empty address are all turned away.
    for(const std::string url : {"wandelcroft://bookmarks/?a=b", "wandelcroft://bookmarks", "wandelcroft://other/",
                                  "wandelcroft://bookmarks/x", "wandelcroft://BOOKMARKS/", ""}) {
        Answer answer = fetch(makeRequest(url));
        EXPECT_EQ(answer.status, 404) << url;
        EXPECT_EQ(answer.statusText, "Not Found") << url;
        EXPECT_EQ(answer.mimeType, "text/html") << url;
        EXPECT_EQ(answer.charset, "UTF-8") << url;
        EXPECT_EQ(answer.body, NotFoundPage) << url;
        EXPECT_EQ(answer.length, 138) << url;
    }
}

TEST_F(SchemeTest, ReadInSmallPieces_GivesTheBodyInOrderThenEnds) {
    // The sizes around 138 are the edge cases: 137 leaves a last piece of one byte, 138 takes the
    // body in one read, and 139 asks for more than there is.
    for(int pieceSize : {1, 7, 137, 138, 139}) {
        CefRefPtr<CefResourceHandler> handler = makeHandler(makeRequest("wandelcroft://x/"));
        EXPECT_EQ(readAll(*handler, pieceSize), NotFoundPage) << pieceSize;
        int bytesRead = -1;
        char byte;
        // Reading again after the end must give the end again.
        EXPECT_FALSE(handler->Read(&byte, 1, bytesRead, nullptr));
        EXPECT_EQ(bytesRead, 0);
    }
}

TEST_F(SchemeTest, ReadOfZeroBytes_EndsTheBody) {
    CefRefPtr<CefResourceHandler> handler = makeHandler(makeRequest("wandelcroft://x/"));
    int bytesRead = -1;
    char byte;
    // The whole body is still unread, yet a read with no room ends it instead of reporting success
    // with 0 bytes.
    EXPECT_FALSE(handler->Read(&byte, 0, bytesRead, nullptr));
    EXPECT_EQ(bytesRead, 0);
}

TEST_F(SchemeTest, Skip_SkipsWhatIsLeftThenFailsWithMinus2) {
    CefRefPtr<CefResourceHandler> handler = makeHandler(makeRequest("wandelcroft://x/"));
    int64_t skipped = 0;
    // Skips the first line of the page. The four bytes read next come from offset 16, which shows
    // that skipping and reading share one position.
    EXPECT_TRUE(handler->Skip(16, skipped, nullptr));
    EXPECT_EQ(skipped, 16);
    std::string rest(200, '\0');
    int bytesRead = 0;
    EXPECT_TRUE(handler->Read(rest.data(), 4, bytesRead, nullptr));
    EXPECT_EQ(rest.substr(0, 4), NotFoundPage.substr(16, 4));
    EXPECT_TRUE(handler->Skip(1000, skipped, nullptr));
    // 16 skipped and 4 read make 20, so 118 are left. Skipping 1000 succeeds with those 118, and
    // only a skip with nothing left fails.
    EXPECT_EQ(skipped, 138 - 20);
    EXPECT_FALSE(handler->Skip(1, skipped, nullptr));
    EXPECT_EQ(skipped, -2);
    EXPECT_FALSE(handler->Read(rest.data(), 4, bytesRead, nullptr));
    EXPECT_EQ(bytesRead, 0);
}

TEST_F(SchemeTest, AfterCancel_ReadEndsAtOnce) {
    CefRefPtr<CefResourceHandler> handler = makeHandler(makeRequest("wandelcroft://x/"));
    char buffer[8];
    int bytesRead = 0;
    EXPECT_TRUE(handler->Read(buffer, 8, bytesRead, nullptr));
    // 130 of the 138 bytes are still unread, so it is the cancel that ends the body here.
    handler->Cancel();
    EXPECT_FALSE(handler->Read(buffer, 8, bytesRead, nullptr));
    EXPECT_EQ(bytesRead, 0);
}

TEST_F(SchemeTest, PostFromTheBookmarksPage_RemovesTheTickedBookmark) {
    // An Origin naming the page is enough, whatever the case of the header's name, and it wins
    // over a Referer from elsewhere. Without an Origin, or with the Origin "null", the Referer
    // decides.
    for(const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
            {{"Origin", "wandelcroft://bookmarks"}},
            {{"origin", "wandelcroft://bookmarks"}, {"Referer", "http://elsewhere.example/"}},
            {{"Referer", "wandelcroft://bookmarks/"}},
            {{"Origin", "null"}, {"Referer", "wandelcroft://bookmarks/"}}}) {
        // The pass before has removed the bookmark, so it is put back for each case.
        writeBookmark();
        Answer answer = fetch(removalPost(4, headers));
        EXPECT_EQ(answer.status, 200);
        EXPECT_THAT(answer.body, HasSubstr("You have no bookmarks"));
        EXPECT_FALSE(bookmarkKept()) << headers.front().first;
    }
}

TEST_F(SchemeTest, PostFromAnywhereElse_RemovesNothingAndIsLogged) {
    // Neither header, or a "null" Origin without a fitting Referer, proves nothing. A foreign
    // Origin is not made good by a fitting Referer, and the Referer must be the exact address: one
    // with "?x" added is refused.
    for(const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
            {},
            {{"Origin", "http://evil.example"}},
            {{"Origin", "null"}},
            {{"Origin", "null"}, {"Referer", "http://evil.example/"}},
            {{"Origin", "http://evil.example"}, {"Referer", "wandelcroft://bookmarks/"}},
            {{"Referer", "http://evil.example/"}},
            {{"Referer", "wandelcroft://bookmarks/?x"}}}) {
        CaptureStderr();
        Answer answer = fetch(removalPost(4, headers));
        std::string log = GetCapturedStderr();
        // The refused post still gets the page as if it had only been asked for, and "&#65;", the
        // title A in escaped form, shows that the bookmark is still listed.
        EXPECT_EQ(answer.status, 200);
        EXPECT_THAT(answer.body, HasSubstr("&#65;"));
        EXPECT_TRUE(bookmarkKept());
        EXPECT_THAT(log, StartsWith("WARNING @ "));
        EXPECT_THAT(log, HasSubstr(" -- Ignoring a form post to wandelcroft://bookmarks/ that was not sent by the bookmarks page\n"));
    }
}
