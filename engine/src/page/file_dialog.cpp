#include "page/file_dialog.hpp"

#include <atomic>
#include <filesystem>

#include "cef_task.hpp"
#include "chromium/engine_log.hpp"

namespace engine {

namespace {

// The paths that name files, at most one for a single choice.
Json chosenFiles(const std::vector<CefString>& paths, bool multiple) {
    Json files = Json::array();
    for(const CefString& path : paths) {
        std::string file = path.ToString();
        std::error_code error;
        if(!std::filesystem::is_regular_file(file, error)) {
            ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Leaving out the chosen path " << file << ", which is not a file");
        } else if(multiple || files.empty()) {
            files.push_back(file);
        }
    }
    return files;
}

class FileDialogCallback : public CefFileDialogCallback {
public:
    FileDialogCallback(PageChannel page, int backendNodeId, bool multiple)
        : page_(std::move(page)), backendNodeId_(backendNodeId), multiple_(multiple) {}

    void Continue(const std::vector<CefString>& filePaths) override {
        if(answered_.exchange(true)) {
            return;
        }
        Json files = chosenFiles(filePaths, multiple_);
        if(files.empty()) {
            return;
        }
        CefPostTask(TID_UI, [page = page_, node = backendNodeId_, files = std::move(files)]() {
            Json params = {{"files", files}, {"backendNodeId", node}};
            page.send("DOM.setFileInputFiles", std::move(params), [](const Json&, const std::string& error) {
                if(!error.empty()) {
                    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Giving the page its chosen files failed: " << error);
                }
            });
        });
    }
    // Chromium needs no answer: the input keeps its files and its next click opens a new chooser (measured).
    void Cancel() override { answered_ = true; }

private:
    const PageChannel page_;
    const int backendNodeId_;
    const bool multiple_;
    std::atomic<bool> answered_{false};

    IMPLEMENT_REFCOUNTING(FileDialogCallback);
};

}

void openFileDialog(CefRefPtr<CefBrowser> browser, CefRefPtr<CefClient> client, PageChannel page, const Json& params) {
    if(!params.contains("backendNodeId")) {
        return;
    }
    // A folder chooser is reported as a single one.
    bool multiple = params.value("mode", "") == "selectMultiple";
    CefRefPtr<CefFileDialogCallback> callback = new FileDialogCallback(std::move(page), params.value("backendNodeId", 0), multiple);
    CefRefPtr<CefDialogHandler> handler = client ? client->GetDialogHandler() : nullptr;
    cef_file_dialog_mode_t mode = multiple ? FILE_DIALOG_OPEN_MULTIPLE : FILE_DIALOG_OPEN;
    if(!handler || !handler->OnFileDialog(browser, mode, "", "", {}, callback)) {
        callback->Cancel();
    }
}

}
