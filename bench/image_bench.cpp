// Image compression on screen-like images beside its lower bounds: the
// compressor's whole JPEG path against one bare libjpeg-turbo call, and the
// parallel PNG encoder against single-threaded libpng with the same settings.
// Each with the page faults it takes: under the host's allocator rules a
// fault is what a buffer that is not kept from one image to the next costs.
//
// Usage: image_bench [runs=41] [jpeg|png|both]

#include "common.hpp"
#include "platform.hpp"
#include "http.hpp"
#include "image_compressor.hpp"
#include "jpeg.hpp"
#include "png.hpp"
#include "task_queue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <sys/resource.h>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int JPEGQuality = 80;

struct Image {
    size_t width;
    size_t height;
    std::vector<uint8_t> pixels;  // blue, green, red, unused; rows packed
};

void fillRect(Image& image, size_t x0, size_t y0, size_t x1, size_t y1, uint8_t r, uint8_t g, uint8_t b) {
    for(size_t y = y0; y < std::min(y1, image.height); ++y) {
        for(size_t x = x0; x < std::min(x1, image.width); ++x) {
            uint8_t* px = image.pixels.data() + 4 * (image.width * y + x);
            px[0] = b;
            px[1] = g;
            px[2] = r;
        }
    }
}

// A browser window: a control bar, a header, a sidebar, lines of text on
// white and a photograph.
Image makeScreenImage(size_t width, size_t height) {
    Image image{width, height, std::vector<uint8_t>(4 * width * height, 255)};
    std::mt19937 engine(42);
    fillRect(image, 0, 0, width, 27, 236, 236, 236);
    fillRect(image, 0, 27, width, 90, 30, 80, 160);
    fillRect(image, 0, 90, width / 6, height, 245, 245, 248);

    // Text: words of glyph-sized strokes, 18-pixel lines.
    size_t textLeft = width / 6 + 20, textRight = width * 3 / 5;
    for(size_t line = 110; line + 14 < height - 20; line += 18) {
        size_t x = textLeft;
        while(x + 60 < textRight) {
            size_t wordLength = 3 + engine() % 8;
            for(size_t c = 0; c < wordLength; ++c, x += 7) {
                for(int stroke = 0; stroke < 3; ++stroke) {
                    size_t sx = x + engine() % 6, sy = line + engine() % 8;
                    bool vertical = engine() % 2;
                    fillRect(image, sx, sy, sx + (vertical ? 1 : 4), sy + (vertical ? 6 : 1), 25, 25, 25);
                }
            }
            x += 7;
        }
    }

    // Photograph: smooth shapes with sensor noise.
    size_t photoLeft = width * 3 / 5 + 20, photoTop = 110, photoBottom = height * 3 / 4;
    for(size_t y = photoTop; y < photoBottom; ++y) {
        for(size_t x = photoLeft; x < width - 20; ++x) {
            double u = (double)(x - photoLeft) / 80.0, v = (double)(y - photoTop) / 60.0;
            int noise = (int)(engine() % 9) - 4;
            uint8_t* px = image.pixels.data() + 4 * (width * y + x);
            px[0] = (uint8_t)std::clamp(120 + (int)(60 * std::sin(u + v)) + noise, 0, 255);
            px[1] = (uint8_t)std::clamp(140 + (int)(50 * std::cos(u * 1.7 - v)) + noise, 0, 255);
            px[2] = (uint8_t)std::clamp(100 + (int)(70 * std::sin(v * 2.3)) + noise, 0, 255);
        }
    }
    return image;
}

double medianMs(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double elapsedMs(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Timing {
    double median;
    double min;
    // Minor page faults a run, of the whole process while the variant ran.
    double faults;
};

long minorFaults() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Runs the variants in turn, runs times after one warm-up round, so that
// every variant sees the same machine load.
std::vector<Timing> timeVariants(int runs, const std::vector<std::function<double()>>& variants) {
    std::vector<std::vector<double>> samples(variants.size());
    std::vector<long> faults(variants.size());
    for(int run = 0; run <= runs; ++run) {
        for(size_t i = 0; i < variants.size(); ++i) {
            long faultsBefore = minorFaults();
            double ms = variants[i]();
            if(run > 0) {
                samples[i].push_back(ms);
                faults[i] += minorFaults() - faultsBefore;
            }
        }
    }
    std::vector<Timing> timings;
    for(size_t i = 0; i < variants.size(); ++i) {
        const std::vector<double>& variant = samples[i];
        timings.push_back(Timing{medianMs(variant), *std::min_element(variant.begin(), variant.end()), (double)faults[i] / runs});
    }
    return timings;
}

std::function<double()> timed(std::function<void()> func) {
    return [func]() {
        Clock::time_point start = Clock::now();
        func();
        return elapsedMs(start);
    };
}

// One libjpeg-turbo compression straight from the pixels (BGRX input, no
// conversion), with the DCT the encoder picks for the quality; its output
// grows from nothing as libjpeg-turbo grows it, or goes into kept, a buffer
// that is mapped already and holds any file of the image.
size_t bareJPEG(const Image& image, int quality, std::vector<unsigned char>* kept = nullptr) {
    jpeg_compress_struct info;
    jpeg_error_mgr errorManager;
    info.err = jpeg_std_error(&errorManager);
    jpeg_create_compress(&info);
    unsigned char* buffer = kept ? kept->data() : nullptr;
    unsigned long size = kept ? (unsigned long)kept->size() : 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = (JDIMENSION)image.width;
    info.image_height = (JDIMENSION)image.height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if(quality <= 90) {
        info.dct_method = JDCT_IFAST;
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPROW> rows(image.height);
    for(size_t y = 0; y < image.height; ++y) {
        rows[y] = (JSAMPROW)image.pixels.data() + 4 * image.width * y;
    }
    while(info.next_scanline < info.image_height) {
        jpeg_write_scanlines(&info, rows.data() + info.next_scanline, info.image_height - info.next_scanline);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    if(!kept || buffer != kept->data()) {
        free(buffer);
    }
    return size;
}

void appendToVector(png_structp png, png_bytep data, png_size_t length) {
    std::vector<uint8_t>* out = (std::vector<uint8_t>*)png_get_io_ptr(png);
    out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

// Single-threaded libpng: zlib level 1, Z_RLE, the Paeth filter.
size_t libpngSize(const Image& image) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendToVector, flushNothing);
    png_set_IHDR(png, info, (png_uint_32)image.width, (png_uint_32)image.height, 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
    png_write_info(png, info);
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for(size_t y = 0; y < image.height; ++y) {
        png_write_row(png, (png_const_bytep)image.pixels.data() + 4 * image.width * y);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out.size();
}

size_t piecesSize(const std::vector<std::vector<uint8_t>>& pieces) {
    size_t size = 0;
    for(const std::vector<uint8_t>& piece : pieces) {
        size += piece.size();
    }
    return size;
}

// Plays the plug-in context: the calling thread is the API thread, and the
// queue's request for a pass is a signal to wait for.
class Context : public ambertallow::TaskQueueEventHandler {
public:
    void onTaskQueueNeedsRunTasks() override {
        std::lock_guard<std::mutex> lock(mutex_);
        runRequested_ = true;
        cv_.notify_one();
    }
    void onTaskQueueShutdownComplete() override {}

    void waitForRunRequest() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&]() { return runRequested_; });
        runRequested_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool runRequested_ = false;
};

class ScreenOwner : public ambertallow::ImageCompressorEventHandler {
public:
    explicit ScreenOwner(const Image& image) : image_(image) {}
    void onImageCompressorFetchImage(const ambertallow::PutImageFunc& putImage) override {
        putImage(image_.pixels.data(), image_.width, image_.height, image_.width);
    }
    void onImageCompressorRenderGUI(std::vector<uint8_t>&, size_t, size_t) override {}

private:
    const Image& image_;
};

// Hands every image request to the compressor to wait for the next image.
class ImageRequests : public ambertallow::HTTPServerEventHandler {
public:
    std::shared_ptr<ambertallow::ImageCompressor> compressor;
    bool received = false;
    bool shutdownComplete = false;
    // Gone once it is answered.
    std::weak_ptr<ambertallow::HTTPRequest> held;

    void onHTTPServerRequest(std::shared_ptr<ambertallow::HTTPRequest> request) override {
        received = true;
        held = request;
        compressor->sendCompressedImageWait(request);
    }
    void onHTTPServerShutdownComplete() override { shutdownComplete = true; }
};

// A client page: asks for the next image as soon as it has the last one.
void requestImagesUntil(const std::atomic<bool>& stop, uint16_t port) {
    const std::string request = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::vector<char> buffer(1 << 16);
    while(!stop) {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
        socket.sendBytes(request.data(), (int)request.size());
        while(socket.receiveBytes(buffer.data(), (int)buffer.size()) > 0) {}
    }
}

// One long-lived compressor behind the real HTTP server, driven from this
// thread as its API thread, with a client that always has a request waiting.
class CompressorPath {
public:
    CompressorPath(const Image& image, int quality)
        : context_(std::make_shared<Context>()),
          owner_(std::make_shared<ScreenOwner>(image)),
          requests_(std::make_shared<ImageRequests>())
    {
        using namespace ambertallow;
        queue_ = std::make_shared<TaskQueue>(context_);
        queue_->afterConstruct_(queue_);
        ActiveTaskQueueLock activeLock(queue_);
        // Image requests carry no body.
        server_ = std::make_shared<HTTPServer>(requests_, *SocketAddress::parse("127.0.0.1:0"), 4, [](const std::string&, const std::string&) {
            return RequestBody::None;
        });
        compressor_ = std::make_shared<ImageCompressor>(owner_, std::chrono::seconds(60), quality);
        compressor_->afterConstruct_(compressor_);
        requests_->compressor = compressor_;
        client_ = std::thread(requestImagesUntil, std::cref(stopClient_), server_->port());
        pumpUntil([&]() { return requests_->received; });
    }

    ~CompressorPath() {
        ambertallow::ActiveTaskQueueLock activeLock(queue_);
        stopClient_ = true;
        compressor_->flush();
        client_.join();
        server_->shutdown();
        pumpUntil([&]() { return requests_->shutdownComplete; });
        server_.reset();
        requests_->compressor.reset();
        compressor_.reset();
        queue_->shutdown();
        queue_->runTasks();
    }

    // One image: fetch, copy and widening on this thread, the hand-off, the
    // encoding on the compressor thread and the result posted back (passes
    // that do not answer the held request, such as the compressor's timer,
    // do not end it). Then the held request takes it, and the answer's way to
    // the client until its next request has arrived is timed apart.
    double onceMs() {
        ambertallow::ActiveTaskQueueLock activeLock(queue_);
        // The first image maps its buffers.
        bool counted = warm_;
        warm_ = true;
        long faultsBefore = minorFaults();
        Clock::time_point start = Clock::now();
        compressor_->updateNotify();
        double fetch = elapsedMs(start);
        double ms = 0;
        Clock::time_point compressed;
        do {
            context_->waitForRunRequest();
            compressed = Clock::now();
            ms = elapsedMs(start);
            queue_->runTasks();
        } while(!requests_->held.expired());
        long faultsCompressed = minorFaults();
        requests_->received = false;
        pumpUntil([&]() { return requests_->received; });
        if(counted) {
            fetchSamples_.push_back(fetch);
            answerSamples_.push_back(elapsedMs(compressed));
            imageFaults_ += faultsCompressed - faultsBefore;
            answerFaults_ += minorFaults() - faultsCompressed;
        }
        return ms;
    }

    // Medians: the fetch, copy and widening alone; the answer until the next request.
    double fetchMs() const { return medianMs(fetchSamples_); }
    double answerMs() const { return medianMs(answerSamples_); }
    // Page faults an image, up to its result and of its answer.
    double imageFaults() const { return (double)imageFaults_ / (double)fetchSamples_.size(); }
    double answerFaults() const { return (double)answerFaults_ / (double)fetchSamples_.size(); }

private:
    void pumpUntil(const std::function<bool()>& done) {
        while(!done()) {
            context_->waitForRunRequest();
            queue_->runTasks();
        }
    }

    ambertallow::APIThreadScope apiThread_;
    std::shared_ptr<Context> context_;
    std::shared_ptr<ScreenOwner> owner_;
    std::shared_ptr<ImageRequests> requests_;
    std::shared_ptr<ambertallow::TaskQueue> queue_;
    std::shared_ptr<ambertallow::HTTPServer> server_;
    std::shared_ptr<ambertallow::ImageCompressor> compressor_;
    std::atomic<bool> stopClient_{false};
    std::thread client_;
    std::vector<double> fetchSamples_;
    std::vector<double> answerSamples_;
    bool warm_ = false;
    long imageFaults_ = 0;
    long answerFaults_ = 0;
};

void benchJPEG(const Image& image, int runs) {
    CompressorPath path(image, JPEGQuality);
    std::vector<unsigned char> kept(image.pixels.size(), 0);
    std::vector<Timing> t = timeVariants(runs, {
        timed([&]() { bareJPEG(image, JPEGQuality); }),
        timed([&]() { bareJPEG(image, JPEGQuality, &kept); }),
        timed([&]() { compressJPEG(image.pixels.data(), image.width, image.height, image.width, JPEGQuality); }),
        [&]() { return path.onceMs(); },
    });
    printf("JPEG %zux%zu q%d, ms median (min): bare libjpeg-turbo %.2f (%.2f), into a kept buffer %.2f (%.2f) | "
           "compressJPEG %.2f (%.2f) | compressor path %.2f (%.2f), of it fetch and copy %.2f | "
           "path/bare %.2f (%.2f), path/kept %.2f (%.2f) | answer to the next request %.2f | "
           "page faults an image: bare %.0f, kept %.0f, compressJPEG %.0f, path %.0f, answer %.0f\n",
           image.width, image.height, JPEGQuality, t[0].median, t[0].min, t[1].median, t[1].min, t[2].median, t[2].min,
           t[3].median, t[3].min, path.fetchMs(), t[3].median / t[0].median, t[3].min / t[0].min,
           t[3].median / t[1].median, t[3].min / t[1].min, path.answerMs(),
           t[0].faults, t[1].faults, t[2].faults, path.imageFaults(), path.answerFaults());
}

void benchPNG(const Image& image, int runs) {
    PNGCompressor one(1), four(4);
    size_t libpngBytes = libpngSize(image);
    size_t ownBytes = piecesSize(four.compress(image.pixels.data(), image.width, image.height, image.width));
    std::vector<Timing> t = timeVariants(runs, {
        timed([&]() { libpngSize(image); }),
        timed([&]() { one.compress(image.pixels.data(), image.width, image.height, image.width); }),
        timed([&]() { four.compress(image.pixels.data(), image.width, image.height, image.width); }),
    });
    printf("PNG  %zux%zu, ms median (min): libpng %.2f (%.2f) | encoder 1 thread %.2f (%.2f) | 4 threads %.2f (%.2f) | "
           "speed-up %.2fx (%.2fx) | %zu B against %zu B, %+.2f%% | page faults a run: libpng %.0f, 4 threads %.0f\n",
           image.width, image.height, t[0].median, t[0].min, t[1].median, t[1].min, t[2].median, t[2].min,
           t[0].median / t[2].median, t[0].min / t[2].min, ownBytes, libpngBytes,
           100.0 * ((double)ownBytes / (double)libpngBytes - 1.0), t[0].faults, t[2].faults);
}

}

int main(int argc, char** argv) {
    // As the host does: what the plug-in allocates runs under these rules there.
    platform::giveLargeAllocationsBack();
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;
    std::string formats = argc > 2 ? argv[2] : "both";
    for(auto [width, height] : {std::pair<size_t, size_t>{1024, 768}, {1920, 1080}}) {
        Image image = makeScreenImage(width, height);
        if(formats != "png") {
            benchJPEG(image, runs);
        }
        if(formats != "jpeg") {
            benchPNG(image, runs);
        }
    }
    return 0;
}
