#include "upload.hpp"

#include "common.hpp"
#include "platform.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <optional>
#include <vector>

namespace ambertallow {

namespace {

void deleteTempFile(const std::filesystem::path& path) {
    if(!platform::deleteFile(path)) {
        WARNING_LOG("Deleting temporary file ", path, " failed");
    }
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        REQUIRE(ctx_ != nullptr);
        REQUIRE(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1);
    }
    ~Sha256() {
        EVP_MD_CTX_free(ctx_);
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const char* data, size_t size) {
        REQUIRE(EVP_DigestUpdate(ctx_, data, size) == 1);
    }

    // The digest as 64 lower-case hexadecimal characters.
    std::string finishHex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        REQUIRE(EVP_DigestFinal_ex(ctx_, digest, &size) == 1);
        REQUIRE(size == 32);
        const char* hexDigits = "0123456789abcdef";
        std::string hex;
        for(unsigned int i = 0; i < size; ++i) {
            hex.push_back(hexDigits[digest[i] >> 4]);
            hex.push_back(hexDigits[digest[i] & 0xF]);
        }
        return hex;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Reads the next block; the count read, or none after a warning.
std::optional<std::streamsize> readBlock(std::istream& in, std::vector<char>& buf) {
    try {
        in.read(buf.data(), (std::streamsize)buf.size());
    } catch(const std::exception&) {
        WARNING_LOG("Reading file upload stream failed with exception");
        return std::nullopt;
    }
    // A full block sets neither flag, the last shorter block sets both.
    if(in.bad() || in.fail() != in.eof()) {
        WARNING_LOG("Reading file upload stream failed");
        return std::nullopt;
    }
    std::streamsize readCount = in.gcount();
    REQUIRE(readCount >= 0 && readCount <= (std::streamsize)buf.size());
    return readCount;
}

// Copies the stream into the file and the digest; the content hash, or none
// after a warning when the stream cannot be read or the file written.
std::optional<std::string> copyStream(std::istream& in, std::ofstream& file, const std::filesystem::path& path) {
    Sha256 digest;
    std::vector<char> buf(UploadStorage::BufSize);
    while(!in.eof()) {
        std::optional<std::streamsize> readCount = readBlock(in, buf);
        if(!readCount) {
            return std::nullopt;
        }
        digest.update(buf.data(), (size_t)*readCount);
        if(!file.write(buf.data(), *readCount)) {
            WARNING_LOG("Writing temporary file ", path, " failed");
            return std::nullopt;
        }
    }
    return digest.finishHex();
}

// Stores the stream in a new file at path and returns its content hash. On
// any failure the file is gone and the result is none.
std::optional<std::string> storeStream(std::istream& in, const std::filesystem::path& path) {
    std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if(!file.is_open()) {
        WARNING_LOG("Opening temporary file ", path, " failed");
        return std::nullopt;
    }
    std::optional<std::string> hash = copyStream(in, file, path);
    file.close();
    if(hash && file.fail()) {
        WARNING_LOG("Writing temporary file ", path, " failed");
        hash.reset();
    }
    if(!hash) {
        deleteTempFile(path);
    }
    return hash;
}

}

TempDir::TempDir() : path_(platform::createPrivateTemporaryFolder("ambertallowtmp_")) {
    REQUIRE(!path_.empty());
}

TempDir::~TempDir() {
    if(!platform::removeDirectory(path_)) {
        WARNING_LOG("Deleting temporary directory ", path_, " failed");
    }
}

const std::filesystem::path& TempDir::path() const {
    return path_;
}

// The temporary file shared by all uploads of one content.
class FileUpload::Impl {
public:
    Impl(std::shared_ptr<UploadStorage> storage, std::filesystem::path path, std::string hash)
        : storage_(std::move(storage)),
          path_(std::move(path)),
          hash_(std::move(hash))
    {}

    // Runs with the storage's mutex held (see ~FileUpload).
    ~Impl() {
        REQUIRE(storage_->files_.erase(hash_));
        deleteTempFile(path_);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::shared_ptr<UploadStorage> storage_;
    std::filesystem::path path_;
    std::string hash_;
};

FileUpload::FileUpload(std::shared_ptr<Impl> impl, std::string name)
    : impl_(std::move(impl)),
      name_(std::move(name))
{
    REQUIRE(impl_);
}

FileUpload::~FileUpload() {
    // The last upload of a content destroys the Impl under the storage's
    // mutex, so no lookup in upload() meets an entry that is going away.
    std::shared_ptr<UploadStorage> storage = impl_->storage_;
    std::lock_guard<std::mutex> lock(storage->mutex_);
    impl_.reset();
}

const std::string& FileUpload::name() const {
    return name_;
}

const std::filesystem::path& FileUpload::path() const {
    return impl_->path_;
}

UploadStorage::UploadStorage()
    : tempDir_(std::make_shared<TempDir>()),
      nextFileNumber_(1)
{}

UploadStorage::~UploadStorage() {
    REQUIRE(files_.empty());
}

std::shared_ptr<FileUpload> UploadStorage::upload(std::string name, std::istream& in) {
    uint64_t number = nextFileNumber_.fetch_add(1);
    std::filesystem::path path = tempDir_->path() / toString(number);
    std::optional<std::string> hash = storeStream(in, path);
    if(!hash) {
        return nullptr;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<FileUpload::Impl> impl;
    auto it = files_.find(*hash);
    if(it == files_.end()) {
        impl = std::make_shared<FileUpload::Impl>(shared_from_this(), path, *hash);
        REQUIRE(files_.emplace(*hash, impl).second);
    } else {
        // Entries leave files_ only under mutex_, so this one is alive.
        impl = it->second.lock();
        REQUIRE(impl);
        deleteTempFile(path);
    }
    return std::make_shared<FileUpload>(std::move(impl), std::move(name));
}

std::unique_ptr<SpooledBody> UploadStorage::spoolBody() {
    uint64_t number = nextFileNumber_.fetch_add(1);
    return std::make_unique<SpooledBody>(shared_from_this(), tempDir_->path() / ("body" + toString(number)));
}

SpooledBody::SpooledBody(std::shared_ptr<UploadStorage> storage, std::filesystem::path path)
    : storage_(std::move(storage)),
      path_(std::move(path)),
      file_(path_, std::ios::out | std::ios::binary | std::ios::trunc),
      created_(file_.is_open())
{
    if(!file_.is_open()) {
        WARNING_LOG("Opening temporary file ", path_, " failed");
    }
}

SpooledBody::~SpooledBody() {
    if(created_) {
        file_.close();
        deleteTempFile(path_);
    }
}

bool SpooledBody::write(const char* data, size_t size) {
    if(!file_.is_open() || !file_.write(data, (std::streamsize)size)) {
        WARNING_LOG("Writing temporary file ", path_, " failed");
        return false;
    }
    return true;
}

bool SpooledBody::finish() {
    file_.close();
    if(file_.fail()) {
        WARNING_LOG("Writing temporary file ", path_, " failed");
        return false;
    }
    return true;
}

const std::filesystem::path& SpooledBody::path() const {
    return path_;
}

std::string extractFileBaseName(std::string name) {
    std::string baseName;
    for(char c : name) {
        if(c == '/' || c == '\\') {
            baseName.clear();
        } else if(c != '\0') {
            baseName.push_back(c);
        }
    }
    return baseName;
}

}
