// A page's file input: the dialog handler is asked in the input's mode, the
// files it chooses reach the page (which can submit them), and a cancelled or
// declined dialog leaves the input empty with a later click asking again.

#include <filesystem>
#include <fstream>
#include <mutex>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "engine_test_support.hpp"
#include "temp_dir.hpp"

namespace enginetest {
namespace {

// The input covers the top left of the page; every change is counted in the
// title, and with autoSubmit the form is sent to /upload. The title is "ready"
// once the page listens.
std::string uploadPage(bool multiple, bool autoSubmit) {
    // Both flags are spliced into the text: multiple becomes an attribute of the input, autoSubmit
    // the literal condition of the script's if. The title turns to "ready" after the listener is
    // added, so a test that waits for it cannot choose a file too early.
    return std::string(R"(<html><head><title>loading</title></head><body style="margin:0">
<form id="form" method="post" action="/upload" enctype="multipart/form-data">
<input type="file" name="upload" id="file" style="position:absolute;left:0;top:0;width:300px;height:200px" )") +
           (multiple ? "multiple" : "") + R"(></form>
<script>
let changes = 0;
const input = document.getElementById('file');
input.addEventListener('change', () => {
  document.title = 'changes ' + (++changes) + ' ' + [...input.files].map(f => f.name).join(',');
  if ()" + (autoSubmit ? "true" : "false") + R"() document.getElementById('form').submit();
});
document.title = 'ready';
</script></body></html>)";
}

// Keeps a dialog's callback instead of answering it, so that a test decides when and how the
// dialog ends. While callback_ is set, a dialog still waits for its answer.
class ChoosingClient : public RecordingClient, public CefDialogHandler {
public:
    ChoosingClient() : RecordingClient(320, 240) {}

    // CEF asks the client for its dialog handler; without this override it gets none, and
    // OnFileDialog is not called.
    CefRefPtr<CefDialogHandler> GetDialogHandler() override { return this; }
    bool OnFileDialog(CefRefPtr<CefBrowser>, cef_file_dialog_mode_t mode, const CefString&, const CefString&,
                      const std::vector<CefString>&, CefRefPtr<CefFileDialogCallback> callback) override {
        // Recorded before the decision to decline, so that a test can wait for a declined request
        // too: it leaves callback_ null and shows in modes_ alone.
        modes_.push_back(mode);
        if(declines_) {
            // Declining holds for one dialog; the click after it gets its callback kept as usual.
            declines_ = false;
            return false;
        }
        callback_ = callback;
        return true;
    }

    void clickInput() {
        // Pressed, then released (the bool is mouseUp), at a point inside the input's 300 by 200
        // pixels.
        browser()->GetHost()->SendMouseClickEvent({50, 50, 0}, MBT_LEFT, false, 1);
        browser()->GetHost()->SendMouseClickEvent({50, 50, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, true, 1);
    }
    void choose(const std::vector<std::filesystem::path>& files) {
        std::vector<CefString> paths;
        for(const std::filesystem::path& file : files) {
            paths.push_back(file.string());
        }
        // Needs an open dialog, which the tests wait for first. The member is emptied before
        // Continue runs, so a callback is not answered twice and the next dialog shows as
        // callback_ being set again.
        std::exchange(callback_, nullptr)->Continue(paths);
    }

    // The next dialog is declined by answering false.
    bool declines_ = false;
    std::vector<cef_file_dialog_mode_t> modes_;
    CefRefPtr<CefFileDialogCallback> callback_;

    // Stays last: the macro ends in a private section, and the tests use the members above it
    // directly.
    IMPLEMENT_REFCOUNTING(ChoosingClient);
};

class EngineFileDialog : public EngineTest {
protected:
    // The body runs before the members are destroyed, so the folder is still held while its files
    // are removed.
    ~EngineFileDialog() override {
        for(const std::filesystem::path& file : files_) {
            std::filesystem::remove(file);
        }
    }

    std::filesystem::path makeFile(const std::string& name, const std::string& content) {
        std::filesystem::path path = folder_->path() / name;
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the path is handed on.
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }

    // Opens the page and waits until it is ready for clicks.
    CefRefPtr<ChoosingClient> openUploadPage(bool multiple, bool autoSubmit) {
        server_.setPage("/form", uploadPage(multiple, autoSubmit));
        CefRefPtr<ChoosingClient> client = new ChoosingClient();
        // EXPECT and not ASSERT, which needs a function returning void; the caller gets the client
        // even after a failure here.
        EXPECT_TRUE(openBrowser(client, server_.url("/form")));
        EXPECT_TRUE(runUntil([&]() { return client->title() == "ready"; })) << describe(client);
        return client;
    }

    std::shared_ptr<TempDir> folder_ = std::make_shared<TempDir>();
    std::vector<std::filesystem::path> files_;
};

TEST_F(EngineFileDialog, ChosenFileIsSubmittedByThePage) {
    // The route runs on a server thread while the test runs the message loop, so both take this
    // lock to touch received.
    std::mutex mutex;
    std::string received;
    server_.setRoute("/upload", [&](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        std::string body(std::istreambuf_iterator<char>(request.stream()), {});
        {
            std::lock_guard<std::mutex> lock(mutex);
            received = body;
        }
        response.setContentType("text/html");
        // Sent after the body was stored: once the page's title is "received", the test can read
        // the upload.
        response.send() << "<html><head><title>received</title></head></html>";
    });
    CefRefPtr<ChoosingClient> client = openUploadPage(false, true);
    client->clickInput();
    ASSERT_TRUE(runUntil([&]() { return client->callback_ != nullptr; })) << describe(client);
    EXPECT_EQ(client->modes_, std::vector<cef_file_dialog_mode_t>{FILE_DIALOG_OPEN});

    client->choose({makeFile("notes.txt", "the content of the notes")});
    ASSERT_TRUE(runUntil([&]() { return client->title() == "received"; })) << describe(client);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(received.find("filename=\"notes.txt\""), std::string::npos) << received;
    EXPECT_NE(received.find("the content of the notes"), std::string::npos) << received;
    closeBrowser(client);
}

struct RefusalCase {
    const char* name;
    bool handlerDeclines;
    // What the handler does with the callback it kept.
    void (*refuse)(ChoosingClient& client);
};

TEST_F(EngineFileDialog, RefusedDialogLeavesTheInputEmptyAndTheNextClickAsksAgain) {
    const RefusalCase cases[] = {
        {"Cancel", false, [](ChoosingClient& client) { std::exchange(client.callback_, nullptr)->Cancel(); }},
        {"callback released", false, [](ChoosingClient& client) { client.callback_ = nullptr; }},
        {"handler answers false", true, [](ChoosingClient&) {}},
    };
    std::filesystem::path file = makeFile("notes.txt", "notes");
    for(const RefusalCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CefRefPtr<ChoosingClient> client = openUploadPage(false, false);
        client->declines_ = testCase.handlerDeclines;
        client->clickInput();
        // Waits on modes_ and not on callback_, which stays null in the case where the handler
        // declines.
        ASSERT_TRUE(runUntil([&]() { return client->modes_.size() == 1; })) << describe(client);
        testCase.refuse(*client);

        client->clickInput();
        // All three refusals leave callback_ null, so a set one can come only from the second
        // click.
        ASSERT_TRUE(runUntil([&]() { return client->callback_ != nullptr; })) << describe(client);
        client->choose({file});
        // The refused dialog changed nothing: this is the page's first change.
        EXPECT_TRUE(runUntil([&]() { return client->title() == "changes 1 notes.txt"; })) << describe(client);
        closeBrowser(client);
    }
}

struct ModeCase {
    const char* name;
    bool multiple;
    cef_file_dialog_mode_t mode;
    const char* title;
};

TEST_F(EngineFileDialog, DialogModeFollowsTheInput) {
    const ModeCase cases[] = {
        {"single", false, FILE_DIALOG_OPEN, "changes 1 a.txt"},
        {"multiple", true, FILE_DIALOG_OPEN_MULTIPLE, "changes 1 a.txt,b.txt"},
    };
    // Both files are offered in both cases. The single input's expected title, "changes 1 a.txt",
    // shows that it takes the first one alone.
    std::vector<std::filesystem::path> files = {makeFile("a.txt", "first"), makeFile("b.txt", "second")};
    for(const ModeCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CefRefPtr<ChoosingClient> client = openUploadPage(testCase.multiple, false);
        client->clickInput();
        ASSERT_TRUE(runUntil([&]() { return client->callback_ != nullptr; })) << describe(client);
        // Comparing the whole list also checks that one click asked for one dialog.
        EXPECT_EQ(client->modes_, std::vector<cef_file_dialog_mode_t>{testCase.mode});
        client->choose(files);
        EXPECT_TRUE(runUntil([&]() { return client->title() == testCase.title; })) << describe(client);
        closeBrowser(client);
    }
}

}
}
