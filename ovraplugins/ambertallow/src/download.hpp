#pragma once

// A file that the host has downloaded, as the client fetches it, and the
// helper that names it. Offered on the API thread; its body is read by the
// HTTP listener while the client takes it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace ambertallow {

class HTTPRequest;

// A file that the host has downloaded, offered to the client as an attachment.
// The host's clean-up runs when the last holder (the window or a response
// still writing the file) lets go.
class FileDownload : public std::enable_shared_from_this<FileDownload> {
public:
    FileDownload(std::string name, std::filesystem::path path, std::function<void()> cleanup);
    ~FileDownload();
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    // The cleaned file name under which the file is offered.
    std::string name() const;

    // Answers the request with the file, or with 500 when its size is unknown.
    void serve(std::shared_ptr<HTTPRequest> request);

private:
    std::string name_;
    std::filesystem::path path_;
    std::function<void()> cleanup_;
};

// A name made of ASCII letters, digits and underscores, beginning with a letter,
// a dot and an extension of 1 to 5 letters or digits ("bin" when the name has none).
std::string sanitizeDownloadFileName(std::string name);

}
