#pragma once

// Files that clients upload: their private temporary folder, their storage
// shared by equal contents, and their names. Stored on the request's pool
// thread; handed on to the API thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ambertallow {

// A private folder ("ambertallowtmp_" and 16 random characters under the
// system temporary path, mode 0700) that exists for the object's lifetime.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const;

private:
    std::filesystem::path path_;
};

class UploadStorage;

// A request body received into a file of the storage's folder before its
// uploads are stored; the file goes with the object. One thread at a time.
class SpooledBody {
public:
    SpooledBody(std::shared_ptr<UploadStorage> storage, std::filesystem::path path);
    ~SpooledBody();
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;

    // Appends bytes; false after a warning when they cannot be written.
    bool write(const char* data, size_t size);
    // Ends the writing; false after a warning when the file is not whole.
    bool finish();

    const std::filesystem::path& path() const;

private:
    std::shared_ptr<UploadStorage> storage_;
    std::filesystem::path path_;
    std::ofstream file_;
    bool created_;
};

// One uploaded file as the plug-in holds it. Uploads of the same content
// share one temporary file; each keeps the file name its client sent.
class FileUpload {
public:
    class Impl;

    FileUpload(std::shared_ptr<Impl> impl, std::string name);
    ~FileUpload();
    FileUpload(const FileUpload&) = delete;
    FileUpload& operator=(const FileUpload&) = delete;

    const std::string& name() const;
    const std::filesystem::path& path() const;

private:
    std::shared_ptr<Impl> impl_;
    std::string name_;
};

// Stores uploaded streams in temporary files, one file for each distinct content.
class UploadStorage : public std::enable_shared_from_this<UploadStorage> {
public:
    static constexpr size_t BufSize = 65536;

    UploadStorage();
    ~UploadStorage();
    UploadStorage(const UploadStorage&) = delete;
    UploadStorage& operator=(const UploadStorage&) = delete;

    // Stores the whole stream; null when it cannot be read or stored. Any thread.
    std::shared_ptr<FileUpload> upload(std::string name, std::istream& in);

    // A new file in the storage's folder for a request body. Any thread.
    std::unique_ptr<SpooledBody> spoolBody();

private:
    friend class FileUpload;
    friend class FileUpload::Impl;

    std::shared_ptr<TempDir> tempDir_;
    std::atomic<uint64_t> nextFileNumber_;
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<FileUpload::Impl>> files_;
};

// The part of a client's file name after its last slash or backslash, without NUL bytes.
std::string extractFileBaseName(std::string name);

}
