/*
 * Checks the HTML that handleBookmarksRequest returns for the bookmarks page and what a request
 * does to the bookmark file, then checks htmlEscapeString by itself. The fixture writes three
 * known bookmarks into a fresh settings folder before each test; a test builds a CefRequest,
 * passes it through answer, and looks at the page, the captured log or the bytes left on disk. Two
 * parameterized suites post form bodies, one with requests that must remove nothing and one with
 * bodies that must remove bookmark 5. Expected pages are joined from literal fragments, so a
 * change to the page's markup has to be made here too.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "bookmarks.hpp"
#include "bookmarks_test_support.hpp"
#include "cef_request.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string PageHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Bookmarks</title></head><body>\n"
    "<h1>Bookmarks</h1>\n"
    "<form action=\"wandelcroft://bookmarks/\" method=\"POST\">\n";
const std::string PageTail =
    "</form>\n"
    "</body></html>\n";
const std::string RemoveButton = "<p><input type=\"submit\" value=\"Remove selected\"></p>\n";

// Takes the URL and title already escaped and pastes them in as given, so that a test spells out
// the references it expects instead of leaning on htmlEscapeString.
std::string listEntry(const std::string& id, const std::string& escapedURL, const std::string& escapedTitle) {
    return "<p style=\"margin-bottom:3px; margin-top:3px;\">\n"
           "<input type=\"checkbox\" id=\"bookmark" + id + "\" name=\"bookmark" + id + "\">\n"
           "<label for=\"bookmark" + id + "\">\n"
           "<a href=\"" + escapedURL + "\">" + escapedTitle + "</a>\n"
           "</label>\n"
           "</p>\n";
}

CefRefPtr<CefPostDataElement> bytesElement(const std::string& bytes) {
    CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
    element->SetToBytes(bytes.size(), bytes.data());
    return element;
}

// An empty element list leaves the request with no post data object at all, which is a different
// case from a POST whose one element holds an empty body.
CefRefPtr<CefRequest> makeRequest(const std::string& method, const std::vector<CefRefPtr<CefPostDataElement>>& elements) {
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL("wandelcroft://bookmarks/");
    request->SetMethod(method);
    if(!elements.empty()) {
        CefRefPtr<CefPostData> postData = CefPostData::Create();
        for(const CefRefPtr<CefPostDataElement>& element : elements) {
            postData->AddElement(element);
        }
        request->SetPostData(postData);
    }
    return request;
}

CefRefPtr<CefRequest> postRequest(const std::string& body) {
    return makeRequest("POST", {bytesElement(body)});
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for(size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        ++count;
    }
    return count;
}

class BookmarksPageTest : public SettingsFolderTest {
protected:
    // Times run against the ids: by time (3, 10, 20) the order is 7, 5, 9, so a page sorted by id
    // would fail. Bookmarks 7 and 9 share a URL, so removing by URL instead of by id would show as
    // well.
    const std::map<uint64_t, Bookmark> threeBookmarks_ = {
        {5, Bookmark{"a&b", "<x", 10}},
        {7, Bookmark{"u", "T", 3}},
        {9, Bookmark{"u", "Z", 20}},
    };

    // The base SetUp has to come first, because bookmarkFile() lies in the folder it makes.
    void SetUp() override {
        SettingsFolderTest::SetUp();
        writeFileBytes(bookmarkFile(), bookmarkFileBytes(threeBookmarks_));
    }

    // The page for the request, with the log it wrote.
    std::pair<std::string, std::string> answer(CefRefPtr<CefRequest> request) {
        // googletest allows one stderr capture at a time, so the capture opened here is closed
        // before the function returns.
        CaptureStderr();
        std::string page = handleBookmarksRequest(request);
        return {page, GetCapturedStderr()};
    }
};

TEST_F(BookmarksPageTest, GetListsBookmarksOldestFirstAndChangesNothing) {
    auto [page, log] = answer(makeRequest("GET", {}));
    EXPECT_EQ(
        page, PageHead + listEntry("7", "&#117;", "&#84;") + listEntry("5", "&#97;&#38;&#98;", "&#60;&#120;") +
                  listEntry("9", "&#117;", "&#90;") + RemoveButton + PageTail
    );
    EXPECT_EQ(countOf(log, "successfully written"), 0u);
    EXPECT_EQ(readFileBytes(bookmarkFile()), bookmarkFileBytes(threeBookmarks_));
}

TEST_F(BookmarksPageTest, PostRemovesCheckedBookmarksAndSavesOnce) {
    auto [page, log] = answer(postRequest("bookmark5=on&bookmark7=on"));
    EXPECT_EQ(page, PageHead + listEntry("9", "&#117;", "&#90;") + RemoveButton + PageTail);
    EXPECT_EQ(countOf(log, "Bookmarks successfully written to '" + bookmarkFile().string() + "'"), 1u) << log;
    EXPECT_EQ(readFileBytes(bookmarkFile()), bookmarkFileBytes({{9, threeBookmarks_.at(9)}}));
}

TEST_F(BookmarksPageTest, PostRemovingTheLastBookmarkSaysThereAreNone) {
    // No bookmark has id 11. An unknown id among the checked ones is passed over, and the other
    // three still go.
    auto [page, log] = answer(postRequest("bookmark5=on&bookmark7=on&bookmark9=on&bookmark11=on"));
    EXPECT_EQ(page, PageHead + "<p>You have no bookmarks</p>\n" + PageTail);
    EXPECT_EQ(readFileBytes(bookmarkFile()), bookmarkFileBytes({}));
}

TEST_F(BookmarksPageTest, EveryBytesElementIsReadAndOtherElementsSkipped) {
    CefRefPtr<CefPostDataElement> file = CefPostDataElement::Create();
    // Here "bookmark9=on" is a file name and not form data, so bookmark 9 must stay.
    file->SetToFile("bookmark9=on");
    // Nothing separates the two byte bodies. Glued together they would read
    // bookmark5=onbookmark7=on, whose value is not "on", so losing both 5 and 7 shows that a field
    // does not run on into the next element.
    auto [page, log] = answer(makeRequest("POST", {bytesElement("bookmark5=on"), file, CefPostDataElement::Create(), bytesElement("bookmark7=on")}));
    EXPECT_EQ(page, PageHead + listEntry("9", "&#117;", "&#90;") + RemoveButton + PageTail);
}

TEST_F(BookmarksPageTest, FailedSaveShowsTheFailureLineAndKeepsTheFile) {
    std::map<uint64_t, Bookmark> large = threeBookmarks_;
    // Once bookmark 5 is removed the new file would still hold this 8192-byte title, which takes
    // the write past the 4096-byte limit below.
    large[9].title = std::string(8192, 'Z');
    writeFileBytes(bookmarkFile(), bookmarkFileBytes(large));

    // Declared outside the block so that the limit is lifted before the checks run.
    std::pair<std::string, std::string> result;
    {
        FileSizeLimit limit(4096);
        result = answer(postRequest("bookmark5=on"));
    }
    auto& [page, log] = result;
    // The message takes the place of both the list and the button.
    EXPECT_EQ(page, PageHead + "<p style=\"color:#FF0000;\">Saving bookmarks failed (see log)</p>\n" + PageTail);
    EXPECT_EQ(countOf(log, "ERROR @ "), 1u) << log;
    EXPECT_EQ(countOf(log, "Saving bookmarks failed: Could not write temporary file"), 1u) << log;
    EXPECT_EQ(readFileBytes(bookmarkFile()), bookmarkFileBytes(large));
}

TEST_F(BookmarksPageTest, UnreadableFileShowsLoadFailureAndIgnoresRemoval) {
    // 40 bytes end right after the first record's URL length: 16 of header, then 8 each for tag,
    // id and length. The load fails, so there is nothing to remove from, and the broken bytes must
    // stay on disk as they are.
    std::string broken = bookmarkFileBytes(threeBookmarks_).substr(0, 40);
    writeFileBytes(bookmarkFile(), broken);
    auto [page, log] = answer(postRequest("bookmark5=on"));
    EXPECT_EQ(page, PageHead + "<p style=\"color:#FF0000;\">Loading bookmarks failed (see log)</p>\n" + PageTail);
    EXPECT_EQ(countOf(log, "successfully written"), 0u);
    EXPECT_EQ(readFileBytes(bookmarkFile()), broken);
}

TEST_F(BookmarksPageTest, MissingFileShowsNoBookmarks) {
    std::filesystem::remove(bookmarkFile());
    auto [page, log] = answer(makeRequest("GET", {}));
    EXPECT_EQ(page, PageHead + "<p>You have no bookmarks</p>\n" + PageTail);
}

TEST_F(BookmarksPageTest, SameTimeIsOrderedByTitleThenURL) {
    // All four times are equal, so the title decides first. The two bookmarks titled "a" are then
    // split by URL, x before z, which gives 3, 2, 1, 4. The title made of bytes C3 A9 sorts after
    // "b" and comes out as the single character 233.
    writeFileBytes(
        bookmarkFile(),
        bookmarkFileBytes({{1, Bookmark{"y", "b", 4}}, {2, Bookmark{"z", "a", 4}}, {3, Bookmark{"x", "a", 4}}, {4, Bookmark{"w", "\xC3\xA9", 4}}})
    );
    auto [page, log] = answer(makeRequest("GET", {}));
    EXPECT_EQ(
        page, PageHead + listEntry("3", "&#120;", "&#97;") + listEntry("2", "&#122;", "&#97;") + listEntry("1", "&#121;", "&#98;") +
                  listEntry("4", "&#119;", "&#233;") + RemoveButton + PageTail
    );
}

class IgnoredRemovalTest : public BookmarksPageTest, public testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(IgnoredRemovalTest, RemovesNothingAndDoesNotSave) {
    auto [page, log] = answer(makeRequest(GetParam().first, {bytesElement(GetParam().second)}));
    EXPECT_EQ(countOf(page, "type=\"checkbox\""), 3u);
    EXPECT_EQ(countOf(log, "successfully written"), 0u);
    EXPECT_EQ(readFileBytes(bookmarkFile()), bookmarkFileBytes(threeBookmarks_));
}

// 18446744073709551621 is 2^64 + 5 and would turn into 5 if the number were allowed to wrap.
// bookmark%35 would name 5 if percent escapes were decoded. The last two requests carry a good
// body, but their method is not exactly POST.
INSTANTIATE_TEST_SUITE_P(
    Requests, IgnoredRemovalTest,
    testing::Values(
        std::pair{"POST", ""}, std::pair{"POST", "&&"}, std::pair{"POST", "bookmark5=off"}, std::pair{"POST", "bookmarkX=on"},
        std::pair{"POST", "bookmark=on"}, std::pair{"POST", "bookmark-5=on"}, std::pair{"POST", "bookmark+5=on"},
        std::pair{"POST", "bookmark5 =on"}, std::pair{"POST", "bookmark5=on "}, std::pair{"POST", "bookmark%35=on"},
        std::pair{"POST", "Bookmark5=on"}, std::pair{"POST", "bookmark5=onon"}, std::pair{"POST", "bookmark18446744073709551621=on"},
        std::pair{"GET", "bookmark5=on"}, std::pair{"post", "bookmark5=on"}
    )
);

class AcceptedRemovalTest : public BookmarksPageTest, public testing::WithParamInterface<std::string> {};

TEST_P(AcceptedRemovalTest, RemovesBookmarkFive) {
    auto [page, log] = answer(postRequest(GetParam()));
    EXPECT_EQ(page, PageHead + listEntry("7", "&#117;", "&#84;") + listEntry("9", "&#117;", "&#90;") + RemoveButton + PageTail);
    EXPECT_EQ(countOf(log, "successfully written"), 1u);
}

// A space before the number and leading zeros still give 5, while the suite above refuses a space
// after it. Unrelated fields, empty fields and a field without "=" are passed over, and naming 5
// twice still leads to one save.
INSTANTIATE_TEST_SUITE_P(
    Bodies, AcceptedRemovalTest,
    testing::Values("bookmark5=on", "bookmark 5=on", "bookmark005=on", "a=b&bookmark5=on&", "bookmark5=on&bookmark5=on", "&bookmark5=on&x")
);

struct EscapeCase {
    const char* name;
    std::string text;
    std::string escaped;
};

// googletest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const EscapeCase& escapeCase, std::ostream* os) {
    *os << escapeCase.name;
}

class HtmlEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(HtmlEscapeTest, WritesEveryKeptCharacterAsReference) {
    EXPECT_EQ(htmlEscapeString(GetParam().text), GetParam().escaped);
}

// Dropped ranges are tried at their edges: U+009F goes and U+00A0 (160) stays, U+FDD0 and U+FDEF
// go and U+FDF0 (65008) stays. In the malformed text the byte C3 lacks its continuation, so it is
// dropped alone and the "(" after it is kept. Texts with a NUL inside need the explicit length, or
// the string would end there.
INSTANTIATE_TEST_SUITE_P(
    Texts, HtmlEscapeTest,
    testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"LettersAndDigits", "A1", "&#65;&#49;"},
        EscapeCase{"MarkupCharacters", "<a&\"'>", "&#60;&#97;&#38;&#34;&#39;&#62;"},
        EscapeCase{"CarriageReturnDropped", "a\rb", "&#97;&#98;"},
        EscapeCase{"TabLineFeedFormFeedKept", "\t\n\f", "&#9;&#10;&#12;"},
        EscapeCase{"ControlCharactersDropped", std::string("\x01\x1F\x7F", 3), ""},
        EscapeCase{"C1ControlsDroppedNoBreakSpaceKept", "\xC2\x9F\xC2\xA0", "&#160;"},
        EscapeCase{"NoncharacterBlockDropped", "\xEF\xB7\x90\xEF\xB7\xAF\xEF\xB7\xB0", "&#65008;"},
        EscapeCase{"FFFEAndFFFFDropped", "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "&#65533;"},
        EscapeCase{"PlaneEndsDropped", "\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF\xF0\x9F\x98\x80", "&#128512;"},
        EscapeCase{"MalformedBytesDropped", "\xFF\xC3(\xE2\x82", "&#40;"},
        EscapeCase{"NulDropped", std::string("a\0b", 3), "&#97;&#98;"}
    ),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); }
);

}
