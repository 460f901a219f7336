#include "frames/frame_decoder.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "cef_parser.hpp"

namespace engine {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
};

void onJpegError(j_common_ptr info) {
    longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void ignoreJpegMessage(j_common_ptr) {}

// Decodes with libjpeg-turbo's BGRA output; false on a broken image.
bool decodeJpeg(const unsigned char* data, size_t size, BgraFrame& out) {
    jpeg_decompress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onJpegError;
    errors.base.output_message = ignoreJpegMessage;
    BgraFrame frame;
    if(setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, (unsigned long)size);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGRA;
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    frame.width = (int)info.output_width;
    frame.height = (int)info.output_height;
    frame.pixels.resize((size_t)frame.width * (size_t)frame.height * 4);
    while(info.output_scanline < info.output_height) {
        JSAMPROW row = frame.pixels.data() + (size_t)info.output_scanline * (size_t)frame.width * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    out = std::move(frame);
    return true;
}

}

bool decodeJpegFrame(const std::string& base64, BgraFrame& frame) {
    CefRefPtr<CefBinaryValue> bytes = CefBase64Decode(base64);
    if(!bytes) {
        return false;
    }
    std::vector<unsigned char> data(bytes->GetSize());
    bytes->GetData(data.data(), data.size(), 0);
    return decodeJpeg(data.data(), data.size(), frame);
}

}
