/*
 * Encodes pixels through libjpeg-turbo into a single malloc buffer whose ownership travels in a
 * JPEGData: from the caller's argument into compressJPEG's result and back out. The library
 * reaches that buffer through three callbacks that run inside the jpeg_* calls: startWriting
 * offers the whole capacity, onBufferFull enlarges it, and finishWriting derives the file size
 * from the room left over. The size is therefore meaningful only after jpeg_finish_compress.
 */
#include "jpeg.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <jpeglib.h>
#include <jerror.h>

namespace {

// A buffer that does not hold the whole file grows by half, at least to this.
constexpr size_t MinCapacity = 65536;

// libjpeg-turbo's output, written into one buffer that grows with realloc.
struct BufferDestination {
    // Must stay the first member: libjpeg keeps only a pointer to the manager, and the callbacks
    // cast that pointer back to BufferDestination.
    jpeg_destination_mgr manager;
    JPEGData* jpeg;
};

// Makes room after the bytes written so far, which fill the buffer.
void growBuffer(j_compress_ptr info, BufferDestination& destination) {
    JPEGData& jpeg = *destination.jpeg;
    // From empty, the capacity goes 65536, 98304, 147456; realloc carries the bytes already
    // written into the new block.
    size_t capacity = std::max(jpeg.capacity + jpeg.capacity / 2, MinCapacity);
    unsigned char* data = (unsigned char*)realloc(jpeg.data, capacity);
    if(data == nullptr) {
        ERREXIT1(info, JERR_OUT_OF_MEMORY, 10);
    }
    destination.manager.next_output_byte = data + jpeg.capacity;
    destination.manager.free_in_buffer = capacity - jpeg.capacity;
    jpeg.data = data;
    jpeg.capacity = capacity;
}

void startWriting(j_compress_ptr info) {
    BufferDestination& destination = *(BufferDestination*)info->dest;
    destination.manager.next_output_byte = destination.jpeg->data;
    destination.manager.free_in_buffer = destination.jpeg->capacity;
    // libjpeg-turbo writes a byte before it asks for room.
    if(destination.jpeg->capacity == 0) {
        growBuffer(info, destination);
    }
}

// When libjpeg calls this, the whole capacity counts as written, whatever free_in_buffer says.
// TRUE tells it to carry on; FALSE would suspend the compression.
boolean onBufferFull(j_compress_ptr info) {
    growBuffer(info, *(BufferDestination*)info->dest);
    return TRUE;
}

void finishWriting(j_compress_ptr info) {
    BufferDestination& destination = *(BufferDestination*)info->dest;
    destination.jpeg->size = (unsigned long)(destination.jpeg->capacity - destination.manager.free_in_buffer);
}

}

void checkCondition(bool condition, const char* text, const char* file, int line) {
    if(condition) {
        return;
    }
    std::string msg = "FATAL ERROR ";
    msg += file;
    msg += ":";
    msg += std::to_string(line);
    msg += ": Condition '";
    msg += text;
    msg += "' does not hold\n";
    fwrite(msg.data(), 1, msg.size(), stderr);
    fflush(stderr);
    abort();
}

JPEGData::JPEGData(JPEGData&& src) noexcept
    : data(std::exchange(src.data, nullptr)),
      size(std::exchange(src.size, 0)),
      capacity(std::exchange(src.capacity, 0))
{}

JPEGData& JPEGData::operator=(JPEGData&& src) noexcept {
    if(this != &src) {
        free(data);
        data = std::exchange(src.data, nullptr);
        size = std::exchange(src.size, 0);
        capacity = std::exchange(src.capacity, 0);
    }
    return *this;
}

JPEGData::~JPEGData() {
    free(data);
}

void JPEGData::trim() {
    // An empty file is left alone because realloc to zero bytes may free the block and leave data
    // dangling.
    if(size == 0 || size == capacity) {
        return;
    }
    // A failed realloc leaves the old block valid, so data and capacity change only on success.
    if(unsigned char* trimmed = (unsigned char*)realloc(data, size)) {
        data = trimmed;
        capacity = size;
    }
}

JPEGData compressJPEG(const uint8_t* image, size_t width, size_t height, size_t pitch, int quality, JPEGData buffer) {
    CHECK(width > 0 && height > 0);
    CHECK(quality >= 1 && quality <= 100);

    jpeg_compress_struct info;
    jpeg_error_mgr errorManager;
    // Has to precede jpeg_create_compress, which can already report errors and which clears the
    // other fields, so those are set afterwards.
    info.err = jpeg_std_error(&errorManager);
    jpeg_create_compress(&info);

    JPEGData result = std::move(buffer);
    result.size = 0;
    BufferDestination destination{{}, &result};
    destination.manager.init_destination = startWriting;
    destination.manager.empty_output_buffer = onBufferFull;
    destination.manager.term_destination = finishWriting;
    info.dest = &destination.manager;

    // libjpeg-turbo reads the pixels as they are: the fourth byte is skipped
    // by its colour conversion, so no converted copy of a row is made.
    info.image_width = (JDIMENSION)width;
    info.image_height = (JDIMENSION)height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRX;
    // Needs in_color_space to be set, and resets the quality tables and dct_method, so both are
    // chosen after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if(quality <= 90) {
        info.dct_method = JDCT_IFAST;
    }
    jpeg_start_compress(&info, TRUE);

    while(info.next_scanline < info.image_height) {
        // jpeg_write_scanlines advances next_scanline; with a pitch of 1000, row 2 starts at byte
        // 8000.
        JSAMPROW row = (JSAMPROW)(image + 4 * pitch * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }

    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return result;
}
