/*
 * Copies an uploaded file into a numbered folder under a sanitized name and ties the copy's life
 * to a shared object. create builds the object first and copies second, so its destructor handles
 * both a failed copy and a normal end. File names pass through sanitizeUploadFileName before
 * utf8ToPath, which panics on malformed text.
 */
#include "completed_upload.hpp"

#include <fstream>

#include "common.hpp"
#include "platform.hpp"
#include "temp_dir.hpp"

namespace {

constexpr size_t MaxUploadFileNameLength = 200;
constexpr size_t CopyBlockSize = 8192;

size_t utf8SequenceLength(unsigned char lead) {
    if(lead < 0x80) {
        return 1;
    }
    if((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if((lead & 0xF8) == 0xF0) {
        return 4;
    }
    // A stray continuation byte or an impossible lead counts as one byte, which the caller then
    // tests and replaces on its own.
    return 1;
}

// Every well-formed sequence kept, every other byte replaced by '_'.
std::string replaceInvalidUTF8(const std::string& str) {
    std::string ret;
    size_t pos = 0;
    while(pos < str.size()) {
        std::string sequence = str.substr(pos, utf8SequenceLength((unsigned char)str[pos]));
        // The sanitizer drops malformed bytes, so an unchanged result proves the sequence
        // well-formed. In 61 C3 62 the pair C3 62 shrinks to 62, so C3 becomes '_' and 62 is tried
        // again, giving "a_b".
        if(sanitizeUTF8String(sequence) == sequence) {
            ret += sequence;
            pos += sequence.size();
        } else {
            ret.push_back('_');
            ++pos;
        }
    }
    return ret;
}

// The first bytes of well-formed UTF-8, without a character cut in two.
std::string truncateUTF8(std::string str, size_t maxLength) {
    if(str.size() <= maxLength) {
        return str;
    }
    // With 199 ASCII bytes followed by a two-byte character and a limit of 200, str[200] is a
    // continuation byte, so the cut moves back to 199.
    size_t end = maxLength;
    while(end > 0 && ((unsigned char)str[end] & 0xC0) == 0x80) {
        --end;
    }
    str.resize(end);
    return str;
}

}

std::shared_ptr<CompletedUpload> CompletedUpload::create(
    std::shared_ptr<TempDir> uploadTempDir,
    uint64_t index,
    const std::string& name,
    std::filesystem::path srcPath,
    std::function<void()> cleanup
) {
    std::shared_ptr<CompletedUpload> upload(new CompletedUpload(std::move(uploadTempDir), index, name, std::move(srcPath), std::move(cleanup)));
    if(!upload->copy_()) {
        // Dropping the last reference here runs the destructor, which removes whatever was made
        // and calls cleanup.
        return nullptr;
    }
    return upload;
}

// The initializers build on each other in declaration order: linkDir_ needs uploadTempDir_, and
// filePath_ needs linkDir_. They read the member because the parameter has been moved from. Index
// 7 gives the folder "7".
CompletedUpload::CompletedUpload(std::shared_ptr<TempDir> uploadTempDir, uint64_t index, const std::string& name, std::filesystem::path srcPath, std::function<void()> cleanup)
    : uploadTempDir_(std::move(uploadTempDir)),
      linkDir_(uploadTempDir_->path() / toString(index)),
      filePath_(linkDir_ / utf8ToPath(sanitizeUploadFileName(name))),
      srcPath_(std::move(srcPath)),
      cleanup_(std::move(cleanup))
{
    REQUIRE(cleanup_);
}

CompletedUpload::~CompletedUpload() {
    // The copy goes before cleanup is called. uploadTempDir_ is released after this body, so the
    // parent folder is still held during the removal.
    removeCopy_();
    cleanup_();
}

std::filesystem::path CompletedUpload::path() const {
    return filePath_;
}

// A failed copy is a failed upload, never the host's end: a full disk is
// within any client's reach.
bool CompletedUpload::copy_() {
    if(!platform::createPrivateDirectory(linkDir_)) {
        ERROR_LOG("Creating directory ", linkDir_, " for uploaded file failed: ", platform::lastErrorText());
        return false;
    }
    std::ifstream inFp(srcPath_, std::ios::binary);
    std::ofstream outFp(filePath_, std::ios::binary | std::ios::trunc);
    char buffer[CopyBlockSize];
    while(inFp.good() && outFp.good()) {
        // The last block usually ends the stream with a short read, so gcount decides what is
        // written: 10000 bytes go out as 8192 and 1808. An empty source writes nothing and still
        // succeeds.
        inFp.read(buffer, sizeof(buffer));
        if(inFp.gcount() > 0) {
            outFp.write(buffer, inFp.gcount());
        }
    }
    // A source that could not be opened never reaches its end, so it counts as incomplete.
    bool readComplete = inFp.eof() && !inFp.bad();
    // Closing flushes the remaining data, and a failure there shows in the stream state. The check
    // must therefore come after it.
    outFp.close();
    if(!readComplete || !outFp.good()) {
        ERROR_LOG("Copying uploaded file ", srcPath_, " to ", filePath_, " failed");
        return false;
    }
    return true;
}

void CompletedUpload::removeCopy_() {
    // The file is deleted first so that its folder is empty when its turn comes.
    if(!platform::deleteFile(filePath_)) {
        WARNING_LOG("Deleting temporary file ", filePath_, " failed");
    }
    if(!platform::removeDirectory(linkDir_)) {
        WARNING_LOG("Deleting temporary directory ", linkDir_, " failed");
    }
}

std::string sanitizeUploadFileName(std::string name) {
    std::string kept;
    for(char c : name) {
        if(c != '\0' && c != '/' && c != '\\') {
            kept.push_back(c);
        }
    }
    std::string ret = truncateUTF8(replaceInvalidUTF8(kept), MaxUploadFileNameLength);
    // Tested last, because the earlier steps can produce these names: "../" loses its slash and
    // becomes "..", then ".._file.bin". A name of separators alone ends up empty and becomes
    // "file.bin".
    if(ret == "." || ret == "..") {
        ret += "_file.bin";
    }
    if(ret.empty()) {
        ret = "file.bin";
    }
    return ret;
}

// A path's native form is its bytes: no conversion, whatever the locale.
std::filesystem::path utf8ToPath(std::string text) {
    if(sanitizeUTF8String(text) != text) {
        PANIC("Could not convert UTF-8 to path");
    }
    return std::filesystem::path(std::move(text));
}

std::string pathToUTF8(std::filesystem::path path) {
    std::string text = path.native();
    if(sanitizeUTF8String(text) != text) {
        PANIC("Could not convert path to UTF-8");
    }
    return text;
}
