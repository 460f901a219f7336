#pragma once

// The host's own copy of a file that a client uploaded through the plugin, and
// the conversions between the plugin API's UTF-8 texts and file paths.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class TempDir;

class CompletedUpload {
public:
    // Copies the plugin's file into a folder of its own, named after the
    // index, in the given temporary folder. When the copy fails it logs why,
    // removes what it made, calls cleanup and returns null. Otherwise cleanup
    // runs once the copy has been deleted with the last reference.
    static std::shared_ptr<CompletedUpload> create(
        std::shared_ptr<TempDir> uploadTempDir,
        uint64_t index,
        const std::string& name,
        std::filesystem::path srcPath,
        std::function<void()> cleanup
    );

    // Deletes the copy and its folder, then calls the cleanup.
    ~CompletedUpload();
    CompletedUpload(const CompletedUpload&) = delete;
    CompletedUpload& operator=(const CompletedUpload&) = delete;

    std::filesystem::path path() const;

private:
    CompletedUpload(std::shared_ptr<TempDir> uploadTempDir, uint64_t index, const std::string& name, std::filesystem::path srcPath, std::function<void()> cleanup);

    bool copy_();
    void removeCopy_();

    std::shared_ptr<TempDir> uploadTempDir_;
    std::filesystem::path linkDir_;
    std::filesystem::path filePath_;
    std::filesystem::path srcPath_;
    std::function<void()> cleanup_;
};

// A file name that is well-formed UTF-8 of at most 200 bytes without folder
// separators, never empty, "." or "..". Invalid bytes become '_'.
std::string sanitizeUploadFileName(std::string name);

// Well-formed UTF-8 to a path and back; anything else is fatal.
std::filesystem::path utf8ToPath(std::string text);
std::string pathToUTF8(std::filesystem::path path);
