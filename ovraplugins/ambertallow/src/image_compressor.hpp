#pragma once

// The compressor that turns a window's image into the JPEG or PNG answers of
// its image requests. Used on the API thread; it encodes on a thread of its
// own.

#include "common.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class PNGCompressor;
struct JPEGData;

namespace ambertallow {

class DelayedTaskTag;
class HTTPRequest;
class TaskQueue;

// Hands the owner's current image to the compressor: 4 bytes a pixel (blue,
// green, red, ignored), width and height not 0, pitch the distance between
// rows in pixels. The pixels need to stay valid only during the call.
using PutImageFunc = std::function<void(const uint8_t* image, size_t width, size_t height, size_t pitch)>;

// Implemented by the compressor's owner. No virtual destructor.
class ImageCompressorEventHandler {
public:
    // Must call putImage exactly once before returning.
    virtual void onImageCompressorFetchImage(const PutImageFunc& putImage) = 0;

    // May draw into the fetched and widened image (rows of exactly width pixels).
    virtual void onImageCompressorRenderGUI(std::vector<uint8_t>& data, size_t width, size_t height) = 0;
};

// Turns the owner's image into the JPEG (quality 10 to 100) or PNG (101) that
// answers image requests, on a thread of its own, one image at a time and at
// most one unsent image ahead of the client. The width modulo 2 carries the
// iframe signal and the height modulo 3 the cursor signal. API thread only.
class ImageCompressor : public std::enable_shared_from_this<ImageCompressor> {
public:
    static constexpr int CursorSignalCount = 3;
    static constexpr int IframeSignalCount = 2;

    // The last image's pixel buffer and the JPEG buffer of the one before are
    // kept for the next image, and given back when none came for spareKeepTime.
    ImageCompressor(
        std::weak_ptr<ImageCompressorEventHandler> eventHandler,
        std::chrono::nanoseconds sendTimeout,
        int quality,
        std::chrono::nanoseconds spareKeepTime = std::chrono::seconds(1)
    );
    // Stops and joins the compressor thread, waiting for a running compression.
    ~ImageCompressor();
    ImageCompressor(const ImageCompressor&) = delete;
    ImageCompressor& operator=(const ImageCompressor&) = delete;

    // Starts the compressor thread with the calling thread's active task queue.
    void afterConstruct_(std::shared_ptr<ImageCompressor> self);

    int quality();
    void setQuality(int quality);
    void setIframeSignal(int signal);
    void setCursorSignal(int signal);

    // The owner's image has changed.
    void updateNotify();

    // Answers at once with the newest compressed image.
    void sendCompressedImageNow(std::shared_ptr<HTTPRequest> request);

    // Answers when a newer compressed image exists, or after the send timeout.
    void sendCompressedImageWait(std::shared_ptr<HTTPRequest> request);

    // Answers a held request now.
    void flush();

    // No image is fetched after this; requests are still answered.
    void stopFetching();

private:
    using Response = std::function<void(std::shared_ptr<HTTPRequest>)>;

    struct FetchedImage {
        std::vector<uint8_t> data;
        size_t width;
        size_t height;
    };

    // A compression's result: the answer, and the JPEG it sends (none for a PNG).
    struct Compressed {
        Response response;
        std::shared_ptr<JPEGData> jpeg;
    };

    void pump_();
    FetchedImage fetchImage_();
    void copyWidened_(FetchedImage& image, const uint8_t* src, size_t srcWidth, size_t srcHeight, size_t pitch);
    void runCompressorThread_(std::shared_ptr<TaskQueue> taskQueue);
    void compressionComplete_(Compressed compressed, std::vector<uint8_t> imageData);
    void keepSpares_(std::vector<uint8_t> imageData, std::shared_ptr<JPEGData> previousJPEG);
    void armSpareRelease_(std::chrono::nanoseconds delay);
    void onSpareReleaseDue_();
    void releaseSpares_();

    std::weak_ptr<ImageCompressorEventHandler> eventHandler_;
    std::chrono::nanoseconds sendTimeout_;
    std::chrono::nanoseconds spareKeepTime_;
    int quality_;
    int iframeSignal_;
    int cursorSignal_;
    std::shared_ptr<PNGCompressor> pngCompressor_;

    std::thread compressorThread_;
    std::mutex compressorMutex_;
    std::condition_variable compressorCV_;
    bool stopCompressorThread_;
    bool compressorTaskScheduled_;
    std::function<void()> compressorTask_;

    std::shared_ptr<DelayedTaskTag> waitingRequestTag_;
    Response latestResponse_;
    // The JPEG that latestResponse_ sends, shared with it.
    std::shared_ptr<JPEGData> latestJPEG_;
    // The last compressed image's pixels and the JPEG before the latest,
    // handed back so that the next image is copied and encoded into memory
    // that is already mapped; given up, and the latest JPEG's room after its
    // file with them, when no image was kept for spareKeepTime_.
    std::vector<uint8_t> spareImageData_;
    std::shared_ptr<JPEGData> spareJPEG_;
    std::chrono::steady_clock::time_point sparesKeptAt_;
    std::shared_ptr<DelayedTaskTag> spareReleaseTag_;

    bool fetchingStopped_;
    bool imageUpdated_;
    bool compressedImageUpdated_;
    bool compressionInProgress_;
};

}
