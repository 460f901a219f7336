/*
 * Drives file uploads as a browser would against a running window server, and checks both what the
 * client is answered and what the host is told. Each fixture test begins with one open window, its
 * page loaded, its form token read and the events so far dropped. The test then switches upload
 * mode through the manager, posts multipart forms and compares the answers with freshly rendered
 * pages. Upload mode lasts between requests, so a later cancel shows whether it is still on. The
 * cleaning of file names is tested without a server, on a table of raw names and results.
 */
#include "window_test_support.hpp"

#include "upload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

namespace ambertallow {
namespace {

using test::Answer;
using test::renderPage;
using test::TestClient;
using test::TestProgramName;
using test::WindowFixture;

// Reads the window's form token out of the upload dialog. The answer needs a named variable
// because the match points into its body. If the pattern is not found, the failure is recorded and
// the test goes on with an empty token.
std::string formToken(TestClient& client) {
    Answer form = client.get("/upload/");
    std::smatch match;
    static const std::regex tokenRegex("name=\"csrftoken\" value=\"([0-9A-Za-z]{32})\"");
    EXPECT_TRUE(std::regex_search(form.body, match, tokenRegex));
    return match[1].str();
}

std::string fileContent(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileUploadTest : public testing::Test {
protected:
    // Members are set up in their order of declaration, so the server runs before the client opens
    // its window. Taking the events last drops those of opening and loading, so that tests can
    // compare the whole event list.
    FileUploadTest() : client(fixture.open()) {
        client.loadPage();
        token = formToken(client);
        fixture.host->takeEvents();
    }

    void startUpload() {
        fixture.call([&]() { EXPECT_TRUE(fixture.manager->startFileUpload(client.handle())); });
    }

    // The path carries the window's handle and secret, but the form token is left to the caller,
    // so that a test can send a wrong one. A file is given as field name, file name and content.
    Answer post(
        const std::vector<std::pair<std::string, std::string>>& fields,
        const std::vector<std::vector<std::string>>& files = {}
    ) {
        return fixture.postForm(client.prefix() + "/upload/", fields, files);
    }

    std::string formPage() {
        return renderPage(writeUploadFormHTML, UploadFormHTMLArgs{TestProgramName, client.prefix(), token});
    }

    std::string canceledPage() {
        return renderPage(writeUploadCanceledHTML, ProgramNameHTMLArgs{TestProgramName});
    }

    // Before the fixture, whose server keeps its uploads there.
    test::TempPathScope tempPath;
    WindowFixture fixture;
    TestClient client;
    std::string token;
};

TEST_F(FileUploadTest, Start_OpensTheDialogThroughTheIframe) {
    startUpload();
    // The window asks for its iframe through the parity of the image width, so images are fetched
    // until one has an even width.
    EXPECT_TRUE(client.imageUntil([](size_t width, size_t) { return width % 2 == 0; }));
    Answer opener = client.iframe();
    EXPECT_EQ(opener.body, renderPage(writeUploadOpenerHTML, WindowHTMLArgs{TestProgramName, client.prefix()}));
    Answer dialog = client.get("/upload/");
    EXPECT_EQ(dialog.status, 200);
    EXPECT_EQ(dialog.header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(dialog.body, formPage());
}

// An iframe with nothing to open answers plain OK, and a cancel by the program itself raises no
// event.
TEST_F(FileUploadTest, StartThenCancelInOneCall_QueuesNoOpener) {
    fixture.call([&]() {
        fixture.manager->startFileUpload(client.handle());
        fixture.manager->cancelFileUpload(client.handle());
    });
    fixture.call([]() {});
    EXPECT_EQ(client.iframe().body, "OK");
    EXPECT_TRUE(fixture.host->events().empty());
}

TEST_F(FileUploadTest, UploadWithoutFileNameField_UsesThePartsName) {
    startUpload();
    Answer answer = post({{"csrftoken", token}, {"mode", "upload"}, {"filename", ""}}, {{"file", "report.txt", "file content"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, renderPage(writeUploadCompleteHTML, ProgramNameHTMLArgs{TestProgramName}));
    EXPECT_EQ(fixture.host->takeEvents(), (std::vector<std::string>{"upload 1 report.txt"}));
    ASSERT_EQ(fixture.host->uploads().size(), 1u);
    EXPECT_EQ(fileContent(fixture.host->uploads()[0]->path()), "file content");
    ASSERT_EQ(client.image("MMO_1_2/").status, 200);
    EXPECT_EQ(fixture.host->takeEvents(), (std::vector<std::string>{"move 1 1 2", "resize 1 800 600"})) << "upload mode has ended";
}

TEST_F(FileUploadTest, UploadWithFileNameField_HandsOverItsLastComponent) {
    startUpload();
    // The field wins over the part's own name other.bin, and the backslash counts as a separator,
    // so a.txt is left.
    post({{"csrftoken", token}, {"mode", "upload"}, {"filename", "C:\\docs\\a.txt"}}, {{"file", "other.bin", "x"}});
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"upload 1 a.txt"}));
}

TEST_F(FileUploadTest, UploadWithNameNotInUTF8_HandsOverValidUTF8WithEveryByteAsLatin1) {
    startUpload();
    // C3 is not followed by a continuation byte, so it is taken as Latin-1 and becomes C3 83,
    // while 28 stays a bracket. C3 A9 is valid and kept, and FF becomes C3 BF. The literal is
    // split after \x28 because the letters c, a and f would be read as more hex digits.
    post({{"csrftoken", token}, {"mode", "upload"}, {"filename", "..\\\xC3\x28" "caf\xC3\xA9\xFF.txt"}}, {{"file", "x", "x"}});
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"upload 1 \xC3\x83(caf\xC3\xA9\xC3\xBF.txt"}));
}

TEST_F(FileUploadTest, UploadWithoutFile_AnswersTheDialogAgainAndStaysInUploadMode) {
    startUpload();
    Answer answer = post({{"csrftoken", token}, {"mode", "upload"}, {"filename", "a.txt"}});
    EXPECT_EQ(answer.body, formPage());
    // Outside upload mode a cancel raises no event, so the event below proves that the missing
    // file left the mode on.
    Answer cancel = post({{"csrftoken", token}, {"mode", "cancel"}});
    EXPECT_EQ(cancel.body, canceledPage());
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"cancelupload 1"}));
}

TEST_F(FileUploadTest, UploadAfterTheProgramCancelled_IsCanceledWithoutEvent) {
    startUpload();
    fixture.call([&]() { fixture.manager->cancelFileUpload(client.handle()); });
    Answer answer = post({{"csrftoken", token}, {"mode", "upload"}}, {{"file", "a.txt", "x"}});
    EXPECT_EQ(answer.body, canceledPage());
    EXPECT_TRUE(fixture.host->events().empty());
    EXPECT_TRUE(fixture.host->uploads().empty());
}

TEST_F(FileUploadTest, CancelOutsideUploadMode_IsCanceledWithoutEvent) {
    Answer answer = post({{"csrftoken", token}, {"mode", "cancel"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, canceledPage());
    EXPECT_TRUE(fixture.host->events().empty());
}

// The cases share one window and run in order, each starting from the state the last one left.
// Closing the window and shutting the manager down cannot be undone, so these two come last.
TEST_F(FileUploadTest, UploadForAWindowThatAsksForNoneIsRefusedBeforeItIsStored) {
    const std::string otherSecret(32, 'Q');
    const std::string canceled = canceledPage();
    struct Case {
        const char* name;
        std::function<void()> before;
        std::string path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"no such window", [] {}, "/77/" + otherSecret + "/upload/", 400, "ERROR: Invalid window handle\n"},
        {"wrong secret", [] {}, "/" + std::to_string(client.handle()) + "/" + otherSecret + "/upload/", 403, "ERROR: Invalid CSRF token\n"},
        {"longer secret", [] {}, client.prefix() + "x/upload/", 400, "ERROR: Invalid request URI or method"},
        {"not in upload mode", [] {}, client.prefix() + "/upload/", 200, canceled},
        {"cancelled by the program", [&] {
            startUpload();
            fixture.call([&]() { fixture.manager->cancelFileUpload(client.handle()); });
        }, client.prefix() + "/upload/", 200, canceled},
        {"after its upload", [&] {
            startUpload();
            post({{"csrftoken", token}, {"mode", "upload"}}, {{"file", "a.txt", "x"}});
        }, client.prefix() + "/upload/", 200, canceled},
        {"after the client cancelled", [&] {
            startUpload();
            post({{"csrftoken", token}, {"mode", "cancel"}});
        }, client.prefix() + "/upload/", 200, canceled},
        {"closed window", [&] {
            fixture.call([&]() { fixture.manager->closeWindow(client.handle()); });
        }, client.prefix() + "/upload/", 400, "ERROR: Invalid window handle\n"},
        {"shut down", [&] { fixture.closeManager(); }, client.prefix() + "/upload/", 503, "ERROR: Service is shutting down\n"},
    };
    for(const Case& c : cases) {
        c.before();
        // Counted after the preparation, since a proper upload made there may leave a file of its
        // own.
        size_t filesBefore = tempPath.files().size();
        Answer answer = test::answerToLargeUpload(fixture.server.port(), c.path);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        EXPECT_EQ(answer.header("Content-Type"), c.status == 200 ? "text/html; charset=UTF-8" : "text/plain; charset=UTF-8") << c.name;
        EXPECT_EQ(tempPath.files().size(), filesBefore) << c.name << ": a byte of the body was stored";
    }
}

// The fixture depends on this, as it reads the token before an upload has been started.
TEST_F(FileUploadTest, DialogOutsideUploadMode_IsStillServed) {
    EXPECT_EQ(client.get("/upload/").body, formPage());
}

struct RefusedPostCase {
    std::string token;
    std::string mode;
    int status;
    std::string body;
};

// The base is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class FileUploadRefusals : public FileUploadTest, public testing::WithParamInterface<RefusedPostCase> {};

// "{T}" stands for the window's own token.
TEST_P(FileUploadRefusals, LeaveUploadModeOn) {
    const RefusedPostCase& c = GetParam();
    startUpload();
    // The table cannot know the token of a window opened at run time, so the real one is filled in
    // here.
    Answer answer = post({{"csrftoken", c.token == "{T}" ? token : c.token}, {"mode", c.mode}}, {{"file", "a.txt", "x"}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_TRUE(fixture.host->events().empty());
    post({{"csrftoken", token}, {"mode", "cancel"}});
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"cancelupload 1"}));
}

// The second token has 32 characters from the right alphabet, so it is refused for its value and
// not for its form.
INSTANTIATE_TEST_SUITE_P(Table, FileUploadRefusals, testing::Values(
    RefusedPostCase{"", "upload", 403, "ERROR: Invalid CSRF token\n"},
    RefusedPostCase{"0123456789abcdefghijABCDEFGHIJKL", "upload", 403, "ERROR: Invalid CSRF token\n"},
    RefusedPostCase{"{T}", "delete", 400, "ERROR: Invalid request parameters"},
    RefusedPostCase{"{T}", "", 400, "ERROR: Invalid request parameters"}
), test::CaseIndexName());

TEST_F(FileUploadTest, TokenOfAnotherWindow_IsRefused) {
    TestClient other = fixture.open();
    std::string otherToken = formToken(other);
    startUpload();
    Answer answer = post({{"csrftoken", otherToken}, {"mode", "cancel"}});
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "ERROR: Invalid CSRF token\n");
}

struct NameCase {
    std::string name;
    std::string cleaned;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.name);
}

class UploadFileName : public testing::TestWithParam<NameCase> {};

TEST_P(UploadFileName, NeverNamesAnotherFileAndIsValidUTF8WithEveryCharacter) {
    EXPECT_EQ(cleanUploadFileName(GetParam().name), GetParam().cleaned);
}

const std::string Euro = "\xE2\x82\xAC";

std::string repeat(const std::string& text, size_t count) {
    std::string ret;
    for(size_t i = 0; i < count; ++i) {
        ret += text;
    }
    return ret;
}

// Slash and backslash both separate, and a last component that is empty or made of one or two dots
// becomes "upload". NUL is dropped. ED A0 80 would encode a surrogate, so its bytes count as
// Latin-1 one by one: C3 AD, C2 A0, and an underscore for the control character 80. The limit is
// 255 bytes after conversion: 254 letters and E9 would give 256, so the last character goes as a
// whole. With an "x" in front, 84 euro signs make 253 bytes and another would make 256.
INSTANTIATE_TEST_SUITE_P(Table, UploadFileName, testing::Values(
    NameCase{"report.pdf", "report.pdf"},
    NameCase{"C:\\docs\\a.txt", "a.txt"},
    NameCase{"/home/user/b.txt", "b.txt"},
    NameCase{"", "upload"},
    NameCase{".", "upload"},
    NameCase{"..", "upload"},
    NameCase{"a/..", "upload"},
    NameCase{"..\\", "upload"},
    NameCase{"dir/", "upload"},
    NameCase{std::string("a\0b.txt", 7), "ab.txt"},
    NameCase{".hidden", ".hidden"},
    NameCase{"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
    // Bytes that are not UTF-8 are Latin-1, as old browsers send them.
    NameCase{"caf\xE9.txt", "caf\xC3\xA9.txt"},
    NameCase{"C:\\Dokumente\\Gr\xFC\xDF" "e \xE4.txt", "Gr\xC3\xBC\xC3\x9F" "e \xC3\xA4.txt"},
    NameCase{"\xFF\xFE", "\xC3\xBF\xC3\xBE"},
    NameCase{"bad\xC3.txt", "bad\xC3\x83.txt"},
    NameCase{"\xED\xA0\x80x", "\xC3\xAD\xC2\xA0_x"},
    NameCase{"\x80\x9F.txt", "__.txt"},
    // Latin-1 doubles the length; the cut keeps whole characters.
    NameCase{std::string(254, 'a') + "\xE9", std::string(254, 'a')},
    NameCase{std::string(300, 'a'), std::string(255, 'a')},
    NameCase{std::string(255, 'b'), std::string(255, 'b')},
    // 85 euro signs are 255 bytes; the 86th does not fit whole.
    NameCase{repeat(Euro, 100), repeat(Euro, 85)},
    NameCase{"x" + repeat(Euro, 100), "x" + repeat(Euro, 84)}
), test::CaseIndexName());

}
}
