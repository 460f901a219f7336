/*
 * Offers one file on disk to the client as an attachment under a name reduced to plain ASCII. The
 * name is cleaned once, at construction, and later goes unescaped into a response header. Each
 * serve measures the file anew and hands the response a reference to the object, so the clean-up
 * waits for the last holder.
 */
#include "download.hpp"

#include "common.hpp"
#include "http.hpp"

#include <algorithm>
#include <fstream>
#include <optional>

namespace ambertallow {

namespace {

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiAlnum(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9');
}

bool isValidExtension(const std::string& ext) {
    return !ext.empty() && ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), isAsciiAlnum);
}

// Letters and digits kept, every run of other bytes one underscore, none leading.
std::string cleanBaseName(const std::string& base) {
    // Bytes outside ASCII match no range, so a multi-byte character also shrinks into a single
    // underscore.
    std::string result;
    for(char c : base) {
        if(isAsciiAlnum(c)) {
            result.push_back(c);
        } else if(!result.empty() && result.back() != '_') {
            result.push_back('_');
        }
    }
    return result;
}

// The size of a readable regular file.
std::optional<uint64_t> fileSize(const std::filesystem::path& path) {
    // With the error code, a failing file check yields false instead of throwing.
    std::error_code ec;
    if(!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if(!file.is_open() || !file.seekg(0, std::ios::end)) {
        return std::nullopt;
    }
    std::streamoff pos = file.tellg();
    if(pos < 0) {
        return std::nullopt;
    }
    return (uint64_t)pos;
}

}

FileDownload::FileDownload(std::string name, std::filesystem::path path, std::function<void()> cleanup)
    : name_(sanitizeDownloadFileName(std::move(name))),
      path_(std::move(path)),
      cleanup_(std::move(cleanup))
{
    REQUIRE_API_THREAD;
    REQUIRE(cleanup_);
}

FileDownload::~FileDownload() {
    // An empty function would throw here, inside a destructor, hence the check in the constructor.
    cleanup_();
}

std::string FileDownload::name() const {
    return name_;
}

void FileDownload::serve(std::shared_ptr<HTTPRequest> request) {
    REQUIRE_API_THREAD;
    std::optional<uint64_t> size = fileSize(path_);
    if(!size) {
        ERROR_LOG("Determining the size of downloaded file ", path_, " failed");
        request->sendTextResponse(500, "ERROR: Internal server error\n", true, {});
        return;
    }
    request->sendFileResponse(
        200,
        "application/download",
        HTTPFileBody{path_, *size, shared_from_this()},
        false,
        {{"Content-Disposition", "attachment; filename=\"" + name_ + "\""}}
    );
}

std::string sanitizeDownloadFileName(std::string name) {
    std::string base = name;
    std::string ext = "bin";
    // Only the last dot counts: "my report (1).pdf" becomes "my_report_1.pdf", and
    // "archive.tar.gz" becomes "archive_tar.gz".
    size_t dot = name.rfind('.');
    if(dot != std::string::npos && isValidExtension(name.substr(dot + 1))) {
        base = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    std::string result = cleanBaseName(base);
    if(result.empty() || !isAsciiLetter(result[0])) {
        result = "file_" + result;
    }
    result.resize(std::min(result.size(), (size_t)32));
    // Runs are already collapsed, so one removal is enough; an empty name goes from "file_" to
    // "file.bin".
    if(result.back() == '_') {
        result.pop_back();
    }
    return result + "." + ext;
}

}
