#include "image_compressor.hpp"

#include "http.hpp"
#include "jpeg.hpp"
#include "png.hpp"
#include "task_queue.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ambertallow {

namespace {

// Larger sources are cut at the right and bottom.
constexpr size_t MaxSourceSize = 16384;

// One white pixel: a baseline JPEG at quality 90 with single-code Huffman tables.
const uint8_t InitialImage[283] = {
    // Start of image; JFIF 1.01, 72 x 72 dots per inch, no thumbnail.
    0xFF, 0xD8,
    0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x01, 0x00, 0x48, 0x00, 0x48, 0x00, 0x00,
    // Luminance quantisation table 0, zigzag order.
    0xFF, 0xDB, 0x00, 0x43, 0x00,
    0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03, 0x03, 0x03, 0x03, 0x04, 0x03, 0x03, 0x04, 0x05, 0x08,
    0x05, 0x05, 0x04, 0x04, 0x05, 0x0A, 0x07, 0x07, 0x06, 0x08, 0x0C, 0x0A, 0x0C, 0x0C, 0x0B, 0x0A,
    0x0B, 0x0B, 0x0D, 0x0E, 0x12, 0x10, 0x0D, 0x0E, 0x11, 0x0E, 0x0B, 0x0B, 0x10, 0x16, 0x10, 0x11,
    0x13, 0x14, 0x15, 0x15, 0x15, 0x0C, 0x0F, 0x17, 0x18, 0x16, 0x14, 0x18, 0x12, 0x14, 0x15, 0x14,
    // Chrominance quantisation table 1, zigzag order.
    0xFF, 0xDB, 0x00, 0x43, 0x01,
    0x03, 0x04, 0x04, 0x05, 0x04, 0x05, 0x09, 0x05, 0x05, 0x09, 0x14, 0x0D, 0x0B, 0x0D, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    // Baseline frame, 1 x 1, components 1, 2, 3 sampled 1 x 1 with tables 0, 1, 1.
    0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x01, 0x00, 0x01, 0x03, 0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01,
    // Huffman tables with one code of length 1: DC 0 (symbol 9), AC 0, DC 1, AC 1 (symbol 0).
    0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09,
    0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xFF, 0xC4, 0x00, 0x14, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xFF, 0xC4, 0x00, 0x14, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // Start of scan, the entropy-coded pixel, end of image.
    0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00,
    0x54, 0xC1,
    0xFF, 0xD9,
};

void sendImage(HTTPRequest& request, const char* contentType, uint64_t length, HTTPBodyWriter bodyWriter) {
    REQUIRE_API_THREAD;
    request.sendResponse(200, contentType, length, std::move(bodyWriter), true, {});
}

void sendInitialImage(std::shared_ptr<HTTPRequest> request) {
    sendImage(*request, "image/jpeg", sizeof(InitialImage), [](std::ostream& out) {
        out.write((const char*)InitialImage, sizeof(InitialImage));
    });
}

// Sizes a reused buffer to size bytes. Its memory stays while it holds size
// and is at most twice room, what the widest widening of this source needs;
// otherwise it gets exactly room, so that a signal change keeps it too.
void sizeReusedBuffer(std::vector<uint8_t>& buffer, size_t size, size_t room) {
    if(buffer.capacity() < size || buffer.capacity() / 2 > room) {
        buffer = std::vector<uint8_t>();
        buffer.reserve(room);
    }
    buffer.resize(size);
}

std::function<void(std::shared_ptr<HTTPRequest>)> compressPNG(PNGCompressor& pngCompressor, const std::vector<uint8_t>& imageData, size_t imageWidth, size_t imageHeight) {
    REQUIRE(imageWidth && imageHeight);
    REQUIRE(imageData.size() == 4 * imageWidth * imageHeight);
    using Pieces = std::vector<std::vector<uint8_t>>;
    std::shared_ptr<const Pieces> pieces = std::make_shared<const Pieces>(
        pngCompressor.compress(imageData.data(), imageWidth, imageHeight, imageWidth)
    );
    uint64_t length = 0;
    for(const std::vector<uint8_t>& piece : *pieces) {
        length += piece.size();
    }
    return [pieces, length](std::shared_ptr<HTTPRequest> request) {
        sendImage(*request, "image/png", length, [pieces](std::ostream& out) {
            for(const std::vector<uint8_t>& piece : *pieces) {
                out.write((const char*)piece.data(), (std::streamsize)piece.size());
            }
        });
    };
}

// Encodes into the buffer that jpeg holds, which then holds the new file.
std::function<void(std::shared_ptr<HTTPRequest>)> compressJPEGImage(const std::vector<uint8_t>& imageData, size_t imageWidth, size_t imageHeight, int quality, const std::shared_ptr<JPEGData>& jpeg) {
    REQUIRE(imageWidth && imageHeight);
    REQUIRE(imageData.size() == 4 * imageWidth * imageHeight);
    REQUIRE(quality > 0 && quality <= 100);
    *jpeg = compressJPEG(imageData.data(), imageWidth, imageHeight, imageWidth, quality, std::move(*jpeg));
    std::shared_ptr<const JPEGData> file = jpeg;
    return [file](std::shared_ptr<HTTPRequest> request) {
        sendImage(*request, "image/jpeg", file->size, [file](std::ostream& out) {
            out.write((const char*)file->data, (std::streamsize)file->size);
        });
    };
}

}

ImageCompressor::ImageCompressor(
    std::weak_ptr<ImageCompressorEventHandler> eventHandler,
    std::chrono::nanoseconds sendTimeout,
    int quality,
    std::chrono::nanoseconds spareKeepTime
)
    : eventHandler_(std::move(eventHandler)),
      sendTimeout_(sendTimeout),
      spareKeepTime_(spareKeepTime),
      quality_(quality),
      iframeSignal_(1),
      cursorSignal_(1),
      stopCompressorThread_(false),
      compressorTaskScheduled_(false),
      latestResponse_(sendInitialImage),
      fetchingStopped_(false),
      imageUpdated_(false),
      compressedImageUpdated_(false),
      compressionInProgress_(false)
{
    REQUIRE_API_THREAD;
    REQUIRE(quality >= 10 && quality <= 101);
    int processorCount = (int)std::thread::hardware_concurrency();
    pngCompressor_ = std::make_shared<PNGCompressor>((size_t)std::clamp(processorCount, 1, 4));
}

ImageCompressor::~ImageCompressor() {
    if(!compressorThread_.joinable()) {
        return;
    }
    REQUIRE(compressorThread_.get_id() != std::this_thread::get_id());
    {
        std::lock_guard<std::mutex> lock(compressorMutex_);
        stopCompressorThread_ = true;
    }
    compressorCV_.notify_one();
    compressorThread_.join();
}

void ImageCompressor::afterConstruct_(std::shared_ptr<ImageCompressor> self) {
    REQUIRE(self.get() == this);
    compressorThread_ = std::thread(&ImageCompressor::runCompressorThread_, this, getActiveTaskQueue());
}

int ImageCompressor::quality() {
    REQUIRE_API_THREAD;
    return quality_;
}

void ImageCompressor::setQuality(int quality) {
    REQUIRE_API_THREAD;
    REQUIRE(quality >= 10 && quality <= 101);
    if(quality != quality_) {
        quality_ = quality;
        updateNotify();
    }
}

void ImageCompressor::setIframeSignal(int signal) {
    REQUIRE_API_THREAD;
    REQUIRE(signal >= 0 && signal < IframeSignalCount);
    if(signal != iframeSignal_) {
        iframeSignal_ = signal;
        updateNotify();
    }
}

void ImageCompressor::setCursorSignal(int signal) {
    REQUIRE_API_THREAD;
    REQUIRE(signal >= 0 && signal < CursorSignalCount);
    if(signal != cursorSignal_) {
        cursorSignal_ = signal;
        updateNotify();
    }
}

void ImageCompressor::updateNotify() {
    REQUIRE_API_THREAD;
    imageUpdated_ = true;
    pump_();
}

void ImageCompressor::sendCompressedImageNow(std::shared_ptr<HTTPRequest> request) {
    REQUIRE_API_THREAD;
    flush();
    latestResponse_(std::move(request));
    compressedImageUpdated_ = false;
    pump_();
}

void ImageCompressor::sendCompressedImageWait(std::shared_ptr<HTTPRequest> request) {
    REQUIRE_API_THREAD;
    flush();
    if(compressedImageUpdated_) {
        sendCompressedImageNow(std::move(request));
        return;
    }
    std::shared_ptr<ImageCompressor> self = shared_from_this();
    waitingRequestTag_ = postDelayedTask(sendTimeout_, [self, request]() {
        REQUIRE_API_THREAD;
        self->sendCompressedImageNow(request);
    });
}

void ImageCompressor::flush() {
    REQUIRE_API_THREAD;
    if(waitingRequestTag_) {
        waitingRequestTag_->expedite();
    }
}

void ImageCompressor::stopFetching() {
    REQUIRE_API_THREAD;
    fetchingStopped_ = true;
    releaseSpares_();
    spareReleaseTag_.reset();
}

void ImageCompressor::pump_() {
    if(fetchingStopped_ || compressionInProgress_ || !imageUpdated_ || compressedImageUpdated_) {
        return;
    }
    compressionInProgress_ = true;
    imageUpdated_ = false;
    int quality = quality_;
    FetchedImage image = fetchImage_();
    // A JPEG is encoded into the buffer of the one before the latest, when there is one.
    std::shared_ptr<JPEGData> jpeg;
    if(quality != 101) {
        jpeg = spareJPEG_ ? std::exchange(spareJPEG_, nullptr) : std::make_shared<JPEGData>();
    }

    // The thread holds the compressor only weakly, so that the last reference
    // is never dropped there; a result that comes after the queue's shutdown,
    // or after the compressor is gone, is not needed and is dropped.
    std::weak_ptr<ImageCompressor> weakSelf = weak_from_this();
    std::function<void()> task = [weakSelf, pngCompressor = pngCompressor_, quality, image = std::move(image), jpeg]() mutable {
        Compressed compressed{
            jpeg ? compressJPEGImage(image.data, image.width, image.height, quality, jpeg)
                 : compressPNG(*pngCompressor, image.data, image.width, image.height),
            jpeg
        };
        tryPostTask([weakSelf, compressed = std::move(compressed), data = std::move(image.data)]() mutable {
            if(std::shared_ptr<ImageCompressor> self = weakSelf.lock()) {
                self->compressionComplete_(std::move(compressed), std::move(data));
            }
        });
    };

    {
        std::lock_guard<std::mutex> lock(compressorMutex_);
        REQUIRE(!compressorTaskScheduled_);
        compressorTask_ = std::move(task);
        compressorTaskScheduled_ = true;
    }
    compressorCV_.notify_one();
}

ImageCompressor::FetchedImage ImageCompressor::fetchImage_() {
    REQUIRE(!fetchingStopped_);
    std::shared_ptr<ImageCompressorEventHandler> eventHandler = eventHandler_.lock();
    if(!eventHandler) {
        return FetchedImage{std::vector<uint8_t>(4, 255), 1, 1};
    }
    FetchedImage image{std::move(spareImageData_), 0, 0};
    bool funcCalled = false;
    eventHandler->onImageCompressorFetchImage([&](const uint8_t* src, size_t srcWidth, size_t srcHeight, size_t pitch) {
        REQUIRE(!funcCalled);
        funcCalled = true;
        REQUIRE(srcWidth);
        REQUIRE(srcHeight);
        copyWidened_(image, src, srcWidth, srcHeight, pitch);
    });
    REQUIRE(funcCalled);
    eventHandler->onImageCompressorRenderGUI(image.data, image.width, image.height);
    return image;
}

// Every byte of the reused buffer is written: the source rows, then the white
// margins, so nothing of an earlier image or drawing stays.
void ImageCompressor::copyWidened_(FetchedImage& image, const uint8_t* src, size_t srcWidth, size_t srcHeight, size_t pitch) {
    srcWidth = std::min(srcWidth, MaxSourceSize);
    srcHeight = std::min(srcHeight, MaxSourceSize);
    image.width = srcWidth;
    while(image.width % IframeSignalCount != (size_t)iframeSignal_) {
        ++image.width;
    }
    image.height = srcHeight;
    while(image.height % CursorSignalCount != (size_t)cursorSignal_) {
        ++image.height;
    }
    size_t rowBytes = 4 * image.width;
    size_t copyBytes = 4 * srcWidth;
    sizeReusedBuffer(image.data, rowBytes * image.height, 4 * (srcWidth + IframeSignalCount - 1) * (srcHeight + CursorSignalCount - 1));
    uint8_t* out = image.data.data();
    for(size_t y = 0; y < srcHeight; ++y, out += rowBytes) {
        memcpy(out, src + 4 * pitch * y, copyBytes);
        memset(out + copyBytes, 255, rowBytes - copyBytes);
    }
    memset(out, 255, rowBytes * (image.height - srcHeight));
}

void ImageCompressor::runCompressorThread_(std::shared_ptr<TaskQueue> taskQueue) {
    ActiveTaskQueueLock activeTaskQueueLock(std::move(taskQueue));
    std::unique_lock<std::mutex> lock(compressorMutex_);
    while(!stopCompressorThread_) {
        if(compressorTaskScheduled_) {
            compressorTaskScheduled_ = false;
            std::function<void()> task = std::exchange(compressorTask_, []() {});
            lock.unlock();
            task();
            lock.lock();
        } else {
            compressorCV_.wait(lock);
        }
    }
}

void ImageCompressor::compressionComplete_(Compressed compressed, std::vector<uint8_t> imageData) {
    REQUIRE_API_THREAD;
    REQUIRE(compressionInProgress_);
    compressedImageUpdated_ = true;
    compressionInProgress_ = false;
    latestResponse_ = std::move(compressed.response);
    std::shared_ptr<JPEGData> previousJPEG = std::exchange(latestJPEG_, std::move(compressed.jpeg));
    if(!fetchingStopped_) {
        keepSpares_(std::move(imageData), std::move(previousJPEG));
    }
    flush();
}

// The JPEG before the latest is kept only when no answer still sends it.
void ImageCompressor::keepSpares_(std::vector<uint8_t> imageData, std::shared_ptr<JPEGData> previousJPEG) {
    spareImageData_ = std::move(imageData);
    if(previousJPEG && previousJPEG.use_count() == 1) {
        spareJPEG_ = std::move(previousJPEG);
    }
    sparesKeptAt_ = std::chrono::steady_clock::now();
    if(!spareReleaseTag_) {
        armSpareRelease_(spareKeepTime_);
    }
}

// One timer for the spares, moved on while images come.
void ImageCompressor::armSpareRelease_(std::chrono::nanoseconds delay) {
    std::weak_ptr<ImageCompressor> weakSelf = weak_from_this();
    spareReleaseTag_ = postDelayedTask(delay, [weakSelf]() {
        if(std::shared_ptr<ImageCompressor> self = weakSelf.lock()) {
            self->onSpareReleaseDue_();
        }
    });
}

void ImageCompressor::onSpareReleaseDue_() {
    std::chrono::nanoseconds kept = std::chrono::steady_clock::now() - sparesKeptAt_;
    if(kept < spareKeepTime_) {
        armSpareRelease_(spareKeepTime_ - kept);
        return;
    }
    spareReleaseTag_.reset();
    releaseSpares_();
}

// A window that shows no new image holds no copy of its pixels and its
// latest JPEG no room after the file.
void ImageCompressor::releaseSpares_() {
    spareImageData_ = std::vector<uint8_t>();
    spareJPEG_.reset();
    // Held by latestResponse_ and this compressor alone, no answer is written from it now.
    if(latestJPEG_ && latestJPEG_.use_count() == 2) {
        latestJPEG_->trim();
    }
}

}
