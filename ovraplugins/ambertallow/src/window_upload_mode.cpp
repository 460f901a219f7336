/*
 * Carries a window through upload mode, from the program's request for a file to the file or a
 * cancellation. startFileUpload turns inFileUploadMode_ on, and exactly one of three ways turns it
 * off: uploadFile_, cancelFileUploadByClient_ or cancelFileUpload. The first two are reached from
 * the client, by the dialog's form or the Cancel button in the view, and report to the event
 * handler. The last is the program's own call and reports nothing back.
 */
#include "window.hpp"

#include "gui.hpp"
#include "secrets.hpp"
#include "upload.hpp"
#include "window_answers.hpp"

#include <utility>

namespace ambertallow {

namespace {

// Keeps the longest prefix of valid UTF-8 text that fits, whole characters only.
std::string truncateUTF8(std::string text, size_t maxLength) {
    if(text.size() <= maxLength) {
        return text;
    }
    size_t length = maxLength;
    // Steps back while the first byte to be dropped continues a character. With a limit of 5,
    // "abcdé" has 6 bytes and the cut falls inside "é", so length goes to 4 and "abcd" remains.
    while(length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80) {
        --length;
    }
    text.resize(length);
    return text;
}

}

std::string cleanUploadFileName(std::string name) {
    name = truncateUTF8(utf8OrLatin1(extractFileBaseName(std::move(name))), MaxUploadFileNameLength);
    // Tested after cutting and conversion, so the final name is never empty or a directory
    // reference.
    if(name.empty() || name == "." || name == "..") {
        return "upload";
    }
    return name;
}

// In upload mode the mouse reaches only the notice's Cancel button.
bool Window::handleUploadModeMouseEvent_(const std::string& name, int x, int y, int button) {
    bool hit = uploadModeCancelButtonHit(x, y, (size_t)viewWidth_, (size_t)viewHeight_);
    if(name == "MDN") {
        if(button == 0 && hit) {
            cancelButtonDown_ = true;
            cancelButtonPressed_ = true;
            notifyViewChanged();
        }
    } else if(name == "MMO") {
        // While the button is held, its pressed look follows the pointer, and the view is redrawn
        // only when that changes. cancelButtonDown_ stays set outside the button, so moving back
        // presses it again.
        if(cancelButtonDown_ && cancelButtonPressed_ != hit) {
            cancelButtonPressed_ = hit;
            notifyViewChanged();
        }
    } else if(button == 0 && cancelButtonDown_) {
        // The press is cleared before the upload is canceled, and the point of release decides:
        // letting go outside the button cancels nothing.
        cancelButtonDown_ = false;
        cancelButtonPressed_ = false;
        notifyViewChanged();
        if(hit) {
            cancelFileUploadByClient_();
        }
    }
    return true;
}

bool Window::startFileUpload() {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    REQUIRE(!inFileUploadMode_);
    inFileUploadMode_ = true;
    cancelButtonDown_ = false;
    cancelButtonPressed_ = false;
    setCursor(1);
    notifyViewChanged();
    // The shared pointer keeps the window alive for as long as the page callback exists. The
    // second callback reads the mode when it is called, so it notices an upload that has ended
    // since.
    std::shared_ptr<Window> self = shared_from_this();
    postIframeAction_(
        [self](std::shared_ptr<HTTPRequest> request) {
            sendPage(*request, writeUploadOpenerHTML, WindowHTMLArgs{self->programName_, self->pathPrefix_});
        },
        [this]() { return inFileUploadMode_; }
    );
    return true;
}

void Window::cancelFileUpload() {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    REQUIRE(inFileUploadMode_);
    inFileUploadMode_ = false;
    notifyViewChanged();
}

void Window::handleUploadPost_(std::shared_ptr<HTTPRequest> request) {
    // The token is checked before any other field, so a form without it can neither deliver a file
    // nor cancel the upload.
    if(!constantTimeEquals(request->getFormParam("csrftoken"), csrfToken_)) {
        sendText(*request, 403, InvalidCSRFTokenText);
        return;
    }
    std::string mode = request->getFormParam("mode");
    ProgramNameHTMLArgs nameArgs{programName_};
    if(mode == "upload") {
        if(!inFileUploadMode_) {
            sendPage(*request, writeUploadCanceledHTML, nameArgs);
            return;
        }
        std::shared_ptr<FileUpload> file = request->getFormFile("file");
        // A form sent without a file shows the dialog again and leaves upload mode on, so the user
        // can retry.
        if(!file) {
            sendPage(*request, writeUploadFormHTML, UploadFormHTMLArgs{programName_, pathPrefix_, csrfToken_});
            return;
        }
        std::string name = request->getFormParam("filename");
        if(name.empty()) {
            name = file->name();
        }
        uploadFile_(std::move(name), std::move(file));
        sendPage(*request, writeUploadCompleteHTML, nameArgs);
    } else if(mode == "cancel") {
        // A repeated cancel still gets the page, but the event handler hears of it only once.
        if(inFileUploadMode_) {
            cancelFileUploadByClient_();
        }
        sendPage(*request, writeUploadCanceledHTML, nameArgs);
    } else {
        sendText(*request, 400, "ERROR: Invalid request parameters");
    }
}

void Window::uploadFile_(std::string name, std::shared_ptr<FileUpload> file) {
    REQUIRE(!closed_);
    REQUIRE(inFileUploadMode_);
    // The mode ends before the event handler is called, so a handler that starts another upload at
    // once meets the precondition of startFileUpload.
    inFileUploadMode_ = false;
    notifyViewChanged();
    std::string baseName = cleanUploadFileName(std::move(name));
    REQUIRE(eventHandler_);
    eventHandler_->onWindowUploadFile(handle_, std::move(baseName), std::move(file));
}

void Window::cancelFileUploadByClient_() {
    REQUIRE(!closed_);
    REQUIRE(inFileUploadMode_);
    inFileUploadMode_ = false;
    notifyViewChanged();
    REQUIRE(eventHandler_);
    eventHandler_->onWindowCancelFileUpload(handle_);
}

}
