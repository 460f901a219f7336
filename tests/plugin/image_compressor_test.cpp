/*
 * Drives an ImageCompressor through a real HTTP server on the loopback interface and checks what
 * its answers contain and when they arrive. A source image goes from ImageOwner into the
 * compressor, is widened, shown to the owner for drawing, compressed, and read back by a client
 * thread as an Answer. CompressorFixture ties these together: the test thread both calls the API
 * and pumps the queue, so a request or result moves on only while a helper pumps. The last two
 * tests use no server and end the queue or the compressor while a compression runs.
 */
#include "image_compressor.hpp"
#include "image_test_support.hpp"
#include "test_support.hpp"

#include "http.hpp"
#include "jpeg.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <jpeglib.h>
#include <unistd.h>

namespace ambertallow {
namespace {

using namespace std::chrono_literals;
using test::BGRXImage;
using test::decodeJPEG;
using test::decodePNG;
using test::makeGradientImage;
using test::makeNoiseImage;
using test::QueueFixture;
using test::RecordingServerHandler;
using test::RGBImage;

// Hands out its current image and remembers the widened one it was shown.
class ImageOwner : public ImageCompressorEventHandler {
public:
    // With the starting signals of 1 and 1, this 64x48 image is widened to 65x49, so many tests
    // below recognise it by a decoded width of 65.
    BGRXImage image = makeGradientImage(64, 48, 64);
    int fetches = 0;
    size_t renderedWidth = 0;
    size_t renderedHeight = 0;
    // May be empty. The pixel buffer is passed as a mutable reference, so a test can draw on the
    // widened image before it is compressed, or just look at its contents, address and capacity.
    std::function<void(std::vector<uint8_t>&, size_t, size_t)> inspect;

    void onImageCompressorFetchImage(const PutImageFunc& putImage) override {
        ++fetches;
        putImage(image.data(), image.width, image.height, image.pitch);
    }

    void onImageCompressorRenderGUI(std::vector<uint8_t>& data, size_t width, size_t height) override {
        renderedWidth = width;
        renderedHeight = height;
        if(inspect) {
            inspect(data, width, height);
        }
    }
};

struct Answer {
    int status = 0;
    std::string contentType;
    std::string cacheControl;
    std::vector<uint8_t> body;

    // Everything but PNG is decoded as JPEG, including the empty content type of a default Answer,
    // so tests that care about the format check contentType separately.
    RGBImage decode() const {
        return contentType == "image/png" ? decodePNG(body) : decodeJPEG(body.data(), body.size());
    }
};

// Returns an empty string for an absent header. The match is case sensitive and needs a line break
// before the name, so the status line can't match. The 4 skipped characters are the line break,
// the colon and the space.
std::string headerValue(const std::string& head, const std::string& name) {
    size_t pos = head.find("\r\n" + name + ": ");
    if(pos == std::string::npos) {
        return "";
    }
    pos += name.size() + 4;
    // The last header has no line break after it, because the caller cut the head there. The
    // search then gives npos, and substr clamps the huge length to the end of the head.
    return head.substr(pos, head.find("\r\n", pos) - pos);
}

// Runs on a client thread and blocks until the response is complete. A response without a blank
// line after its headers gives a default Answer, whose status 0 no real response has.
Answer fetchAnswer(uint16_t port, const std::string& path) {
    std::string response = test::httpGet(port, path);
    size_t headEnd = response.find("\r\n\r\n");
    Answer answer;
    if(headEnd == std::string::npos) {
        return answer;
    }
    std::string head = response.substr(0, headEnd);
    // The status follows the first space: "HTTP/1.1 200 OK" leaves "200 OK", from which stoi reads
    // 200 and stops at the next space.
    answer.status = std::stoi(head.substr(head.find(' ') + 1));
    answer.contentType = headerValue(head, "Content-Type");
    answer.cacheControl = headerValue(head, "Cache-Control");
    answer.body.assign(response.begin() + (std::ptrdiff_t)headEnd + 4, response.end());
    return answer;
}

// A compressor behind the real HTTP server: "/now" and "/wait" reach
// sendCompressedImageNow and sendCompressedImageWait. The test thread is the
// API thread and pumps the queue itself.
class CompressorFixture {
public:
    // The default times of 10 minutes are far longer than a test should run, so neither the send
    // timeout nor the return of spare buffers interferes unless a test asks for a short time.
    explicit CompressorFixture(int quality, std::chrono::nanoseconds sendTimeout = 10min, std::chrono::nanoseconds spareKeepTime = 10min)
        : serverHandler(std::make_shared<RecordingServerHandler>()),
          owner(std::make_shared<ImageOwner>())
    {
        // The handler looks up the compressor member when a request arrives, so it can be
        // installed before the compressor exists. The count goes up before the request is passed
        // on and tells send() that it has arrived.
        serverHandler->onRequest = [this](std::shared_ptr<HTTPRequest> request) {
            ++requestsReceived;
            if(request->path() == "/now") {
                compressor->sendCompressedImageNow(request);
            } else {
                compressor->sendCompressedImageWait(request);
            }
        };
        fx.apiCall([&]() {
            // Port 0 lets the system pick a free port, which send() reads back from the server.
            // Test processes running side by side therefore don't collide.
            server = std::make_shared<HTTPServer>(serverHandler, *SocketAddress::parse("127.0.0.1:0"), 16, test::anyPostTakesUploads);
            compressor = std::make_shared<ImageCompressor>(owner, sendTimeout, quality, spareKeepTime);
            // Needs the finished shared_ptr, so it can't be part of the constructor. It comes
            // before any other call to the compressor.
            compressor->afterConstruct_(compressor);
        });
    }

    // The order matters: flush answers a request that is still held while the server can still
    // deliver it, then the compressor goes, then the server shuts down. The server is released
    // only after the queue has been pumped to the end of that shutdown.
    ~CompressorFixture() {
        fx.apiCall([&]() {
            compressor->flush();
            compressor.reset();
            server->shutdown();
        });
        EXPECT_TRUE(fx.pumpUntil([&]() { return serverHandler->shutdownComplete.load(); })) << "the HTTP server never completed its shutdown";
        fx.apiCall([&]() { server.reset(); });
    }

    void call(const std::function<void()>& func) { fx.apiCall(func); }

    // Runs func, which starts a compression, and pumps until its result is in.
    void compress(const std::function<void()>& func) {
        // Clears out work left from earlier, so that its run requests aren't taken for the new
        // result.
        fx.pump();
        int requestsBefore = 0;
        fx.apiCall([&]() {
            // Read inside the API call and before func, so even a result that arrives at once
            // counts as new. This fx.owner belongs to the queue and is not the image owner.
            requestsBefore = fx.owner->runRequests;
            func();
        });
        std::chrono::steady_clock::time_point limit = std::chrono::steady_clock::now() + 60s;
        while(fx.owner->runRequests == requestsBefore && std::chrono::steady_clock::now() < limit) {
            // Only sleeps, without pumping: the compression runs on another thread, and its result
            // shows up here as a further run request. The pump after the loop then delivers it to
            // the compressor.
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GT(fx.owner->runRequests, requestsBefore) << "no compression result";
        fx.pump();
    }

    // A request from a client thread, pumped until the compressor has it.
    std::future<Answer> send(const std::string& path) {
        int before = requestsReceived;
        uint16_t port = server->port();
        // The async policy is essential. A deferred task would run only when the test thread asks
        // for its result, and that thread would then block instead of pumping the queue. Port and
        // path are captured by value because the task outlives this call.
        std::future<Answer> answer = std::async(std::launch::async, [port, path]() { return fetchAnswer(port, path); });
        EXPECT_TRUE(fx.pumpUntil([&]() { return requestsReceived > before; }));
        return answer;
    }

    // Pumps until the answer is in.
    Answer await(std::future<Answer>& answer) {
        bool ready = fx.pumpUntil([&]() { return answer.wait_for(0s) == std::future_status::ready; });
        EXPECT_TRUE(ready) << "request not answered";
        // Calling get() on an unanswered request would block the only thread that can pump, so a
        // failed wait yields a default Answer instead. After a success the future is used up and
        // can't be awaited again.
        return ready ? answer.get() : Answer();
    }

    Answer get(const std::string& path) {
        std::future<Answer> answer = send(path);
        return await(answer);
    }

    // Checks without waiting or pumping, so a test that expects a request to be held should pump
    // first to give a wrong answer the chance to arrive.
    static bool answered(std::future<Answer>& answer) {
        return answer.wait_for(0s) == std::future_status::ready;
    }

    // Takes images until the one fetched last, which a signal or quality
    // changed during an earlier compression may have made necessary.
    Answer newestImage() {
        while(true) {
            int before = fetches();
            Answer answer = get("/wait");
            if(fetches() == before) {
                return answer;
            }
        }
    }

    // The test thread is the API thread, which does every fetch.
    int fetches() { return owner->fetches; }

    // Declared first and therefore destroyed last, after the compressor and server that work on
    // its queue.
    QueueFixture fx;
    std::shared_ptr<RecordingServerHandler> serverHandler;
    std::shared_ptr<HTTPServer> server;
    std::shared_ptr<ImageOwner> owner;
    std::shared_ptr<ImageCompressor> compressor;
    std::atomic<int> requestsReceived{0};
};

// The built-in image as libjpeg writes it with the same settings.
std::vector<uint8_t> libjpegWhitePixel() {
    jpeg_compress_struct info;
    jpeg_error_mgr errorManager;
    // The standard error manager must be in place before jpeg_create_compress. It ends the process
    // on a fatal error, so no error is checked here.
    info.err = jpeg_std_error(&errorManager);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // The library allocates the output buffer and stores its final address and size at
    // jpeg_finish_compress. Destroying the compressor leaves the buffer to the caller, hence the
    // free() after the copy.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = 1;
    info.image_height = 1;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Depends on the input colour space set above and resets the other parameters, so quality,
    // Huffman optimisation, density and sampling must all be set after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    info.optimize_coding = TRUE;
    info.density_unit = 1;
    info.X_density = 72;
    info.Y_density = 72;
    for(int i = 0; i < 3; ++i) {
        // The defaults would halve the colour resolution. Factors of 1 for all three components
        // store colour at full resolution.
        info.comp_info[i].h_samp_factor = 1;
        info.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&info, TRUE);
    JSAMPLE white[3] = {255, 255, 255};
    JSAMPROW row = white;
    jpeg_write_scanlines(&info, &row, 1);
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> bytes(buffer, buffer + size);
    free(buffer);
    return bytes;
}

TEST(ImageCompressor, FirstAnswerIsTheBuiltInWhitePixelJPEG) {
    CompressorFixture c(75);
    Answer answer = c.get("/now");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "image/jpeg");
    EXPECT_EQ(answer.cacheControl, "no-cache, no-store, must-revalidate");
    // Checked before the full comparison, since other tests recognise the built-in image by this
    // size alone.
    ASSERT_EQ(answer.body.size(), 283u);
    EXPECT_EQ(answer.body, libjpegWhitePixel());
    RGBImage decoded = answer.decode();
    EXPECT_EQ(decoded.width, 1u);
    EXPECT_EQ(decoded.height, 1u);
    EXPECT_EQ(decoded.pixels, (std::vector<uint8_t>{255, 255, 255}));
}

struct SignalCase {
    size_t width;
    size_t height;
    int iframeSignal;
    int cursorSignal;
    size_t widenedWidth;
    size_t widenedHeight;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of its type.
void PrintTo(const SignalCase& c, std::ostream* out) {
    *out << c.width << "x" << c.height << " iframe " << c.iframeSignal << " cursor " << c.cursorSignal;
}

class ImageCompressorSignals : public testing::TestWithParam<SignalCase> {};

// Width modulo 2 carries the iframe signal and height modulo 3 the cursor signal, by the smallest
// widening that fits. For 7x5 with signals 0 and 1, the width becomes 8, and the height passes 6
// (remainder 0) to reach 7 (remainder 1).
TEST_P(ImageCompressorSignals, WidenWithWhiteUntilWidthAndHeightCarryThem) {
    const SignalCase& s = GetParam();
    // Quality 101 selects PNG, which is lossless, so each pixel can be compared exactly.
    CompressorFixture c(101);
    // The pitch is 3 pixels more than the width, so code that takes the rows as contiguous would
    // shift the picture.
    BGRXImage source = makeNoiseImage(s.width, s.height, s.width + 3, 17);
    c.compress([&]() {
        c.owner->image = source;
        c.compressor->setIframeSignal(s.iframeSignal);
        c.compressor->setCursorSignal(s.cursorSignal);
        c.compressor->updateNotify();
    });
    Answer answer = c.newestImage();

    EXPECT_EQ(c.owner->renderedWidth, s.widenedWidth);
    EXPECT_EQ(c.owner->renderedHeight, s.widenedHeight);
    EXPECT_EQ(answer.contentType, "image/png");
    RGBImage decoded = answer.decode();
    ASSERT_EQ(decoded.width, s.widenedWidth);
    ASSERT_EQ(decoded.height, s.widenedHeight);
    EXPECT_EQ(decoded.width % ImageCompressor::IframeSignalCount, (size_t)s.iframeSignal);
    EXPECT_EQ(decoded.height % ImageCompressor::CursorSignalCount, (size_t)s.cursorSignal);
    size_t wrongPixels = 0;
    for(size_t y = 0; y < decoded.height; ++y) {
        for(size_t x = 0; x < decoded.width; ++x) {
            const uint8_t* got = decoded.pixels.data() + 3 * (decoded.width * y + x);
            bool inSource = x < s.width && y < s.height;
            const uint8_t* px = inSource ? source.pixel(x, y) : nullptr;
            // The source stores blue, green, red and an unused byte, while the decoded image is
            // RGB, hence the reversed order. Outside the source the wanted colour is white.
            uint8_t want[3] = {inSource ? px[2] : (uint8_t)255, inSource ? px[1] : (uint8_t)255, inSource ? px[0] : (uint8_t)255};
            wrongPixels += memcmp(got, want, 3) != 0;
        }
    }
    EXPECT_EQ(wrongPixels, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImageCompressorSignals, testing::Values(
    SignalCase{800, 600, 1, 1, 801, 601},
    SignalCase{800, 600, 0, 0, 800, 600},
    SignalCase{800, 600, 0, 2, 800, 602},
    SignalCase{801, 601, 1, 1, 801, 601},
    SignalCase{1, 1, 0, 0, 2, 3},
    SignalCase{1, 1, 1, 1, 1, 1},
    SignalCase{7, 5, 0, 1, 8, 7}
));

// The source is cut to 16384x16384 before the signals apply. Iframe signal 1 needs an odd width,
// giving 16385; cursor signal 0 needs a height divisible by 3, and 16384 leaves remainder 1,
// giving 16386. Red at any probed point would mean that source columns beyond the cut got through.
TEST(ImageCompressor, OversizedSourceIsCutThenWidened) {
    CompressorFixture c(10);
    // Pitch 0: every row is the same 20000 pixels, black up to 16384 and red after.
    BGRXImage row{20000, 20000, 0, std::vector<uint8_t>(4 * 20000, 0)};
    for(size_t x = 16384; x < 20000; ++x) {
        row.pixels[4 * x + 2] = 255;
    }
    std::vector<std::string> seen;
    c.owner->inspect = [&](const std::vector<uint8_t>& data, size_t width, size_t height) {
        auto colour = [&](size_t x, size_t y) {
            const uint8_t* px = data.data() + 4 * (width * y + x);
            return px[0] == 255 && px[1] == 255 && px[2] == 255 ? "white" : px[2] == 255 ? "red" : "black";
        };
        // The probes lie on both sides of the cut: the last source column and the first added one,
        // the last source corner, the first added row, and the outermost added corner.
        seen = {colour(16383, 0), colour(16384, 0), colour(16383, 16383), colour(0, 16384), colour(16384, 16385)};
        EXPECT_EQ(data.size(), 4 * width * height);
    };
    // A plain call is enough, because the fetch and the drawing happen inside setCursorSignal. The
    // checks below need no compressed result.
    c.call([&]() {
        c.owner->image = row;
        c.compressor->setCursorSignal(0);
    });
    EXPECT_EQ(c.owner->renderedWidth, 16385u);
    EXPECT_EQ(c.owner->renderedHeight, 16386u);
    EXPECT_EQ(seen, (std::vector<std::string>{"black", "white", "black", "white", "white"}));
    // The callback refers to the local vector seen, which is destroyed before the fixture, so it
    // must not be called during the fixture's teardown.
    c.owner->inspect = nullptr;
}

// One fetch in a sequence: the owner's image, the signals, and whether the
// owner draws a box on the widened image.
struct FetchStep {
    size_t width;
    size_t height;
    size_t pitch;
    int iframeSignal;
    int cursorSignal;
    bool drawBox;
};

void PrintTo(const FetchStep& s, std::ostream* out) {
    *out << s.width << "x" << s.height << " pitch " << s.pitch << " iframe " << s.iframeSignal << " cursor " << s.cursorSignal
         << (s.drawBox ? " box" : "");
}

// Steps that each leave, for the next one, pixels of an earlier image or
// drawing where the next image must be white or must differ; and sizes that
// shrink within the kept buffer and grow beyond it.
const std::vector<FetchStep> ResizingSteps = {
    {64, 48, 70, 1, 1, false},
    {40, 30, 40, 0, 0, false},
    {41, 31, 45, 1, 2, true},
    {41, 31, 41, 0, 1, false},
    {100, 80, 100, 1, 1, false},
    {63, 47, 64, 0, 1, false},
    {63, 47, 63, 0, 2, false},
};

// The widened picture as the compressor must build it: the source's
// colour bytes, white around them, and the box when one is drawn.
std::vector<uint8_t> expectedWidened(const BGRXImage& source, size_t width, size_t height, bool drawBox) {
    // Starts all white, so only source pixels need copying. Three bytes are copied per pixel,
    // which leaves the fourth at 255 whatever the source holds there.
    std::vector<uint8_t> data(4 * width * height, 255);
    for(size_t y = 0; y < source.height; ++y) {
        for(size_t x = 0; x < source.width; ++x) {
            memcpy(&data[4 * (width * y + x)], source.pixel(x, y), 3);
        }
    }
    if(drawBox) {
        // Must cover the same area as the drawing callback in the resizing test. For a 41x32
        // picture that is rows 8 to 15 and columns 10 to 19.
        for(size_t y = height / 4; y < height / 2; ++y) {
            memset(&data[4 * (width * y + width / 4)], 0, 4 * (width / 4));
        }
    }
    return data;
}

RGBImage colourBytes(const std::vector<uint8_t>& data, size_t width, size_t height) {
    // The widened data has no padding between rows, so its pitch equals its width.
    return toRGB(BGRXImage{width, height, width, data});
}

struct ResizingCase {
    int quality;
    // 0: the kept buffers are given back, and the latest JPEG trimmed, before each next image.
    std::chrono::nanoseconds spareKeepTime;
};

void PrintTo(const ResizingCase& c, std::ostream* out) {
    *out << (c.quality == 101 ? "PNG" : "JPEG") << (c.spareKeepTime.count() == 0 ? ", buffers given back" : "");
}

class ImageCompressorResizing : public testing::TestWithParam<ResizingCase> {};

// Each step reuses what the one before left behind. The box drawn on step three's 41x32 picture,
// for example, must be gone from step four's 42x31 one, although both come from 41x31 sources.
TEST_P(ImageCompressorResizing, EveryImageShowsOnlyItsOwnSourceAfterSizeAndSignalChanges) {
    int quality = GetParam().quality;
    CompressorFixture c(quality, 10min, GetParam().spareKeepTime);
    bool drawBox = false;
    c.owner->inspect = [&](std::vector<uint8_t>& data, size_t width, size_t height) {
        if(drawBox) {
            for(size_t y = height / 4; y < height / 2; ++y) {
                memset(&data[4 * (width * y + width / 4)], 0, 4 * (width / 4));
            }
        }
    };
    unsigned seed = 100;
    for(const FetchStep& step : ResizingSteps) {
        SCOPED_TRACE(testing::PrintToString(step));
        // A new seed for each step gives different noise, so a leftover of an earlier picture
        // can't pass for the current one.
        BGRXImage source = makeNoiseImage(step.width, step.height, step.pitch, ++seed);
        c.compress([&]() {
            // Image and box flag are set before the signals, because a changed signal can start a
            // fetch at once and would otherwise pick up the previous step's picture.
            c.owner->image = source;
            drawBox = step.drawBox;
            c.compressor->setIframeSignal(step.iframeSignal);
            c.compressor->setCursorSignal(step.cursorSignal);
            c.compressor->updateNotify();
        });
        Answer answer = c.newestImage();
        size_t width = c.owner->renderedWidth;
        size_t height = c.owner->renderedHeight;
        std::vector<uint8_t> expected = expectedWidened(source, width, height, step.drawBox);
        RGBImage decoded = answer.decode();
        ASSERT_EQ(decoded.width, width);
        ASSERT_EQ(decoded.height, height);
        if(quality == 101) {
            EXPECT_TRUE(decoded.pixels == colourBytes(expected, width, height).pixels);
        } else {
            // JPEG loses detail, so its pixels can't be compared with the source. Encoding the
            // expected picture at the same quality must give the same bytes instead.
            JPEGData reference = compressJPEG(expected.data(), width, height, width, quality);
            EXPECT_TRUE(answer.body == std::vector<uint8_t>(reference.data, reference.data + reference.size))
                << "the JPEG differs from the expected picture's encoding";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PNGAndJPEG, ImageCompressorResizing, testing::Values(
    ResizingCase{101, 10min},
    ResizingCase{80, 10min},
    ResizingCase{80, 0min}
));

// The buffer of the last image is filled again while the source keeps its
// size (whatever the signals), and given up for one that fits when the
// source is far smaller.
TEST(ImageCompressor, LastImagesBufferIsReusedWhileTheSourceKeepsItsSize) {
    CompressorFixture c(80);
    const uint8_t* buffer = nullptr;
    size_t capacity = 0;
    c.owner->inspect = [&](std::vector<uint8_t>& data, size_t, size_t) {
        buffer = data.data();
        capacity = data.capacity();
    };
    // The buffer that the newest image was drawn in.
    auto fetch = [&](size_t width, size_t height, int cursorSignal) {
        c.compress([&]() {
            c.owner->image = makeGradientImage(width, height, width);
            c.compressor->setCursorSignal(cursorSignal);
            c.compressor->updateNotify();
        });
        c.newestImage();
        return buffer;
    };
    const uint8_t* first = fetch(300, 200, 0);
    // The signals 0, 2 and 1 turn a height of 200 into 201, 200 and 202. The address can stay the
    // same only if the first allocation already has room for the tallest of these.
    EXPECT_EQ(fetch(300, 200, 2), first);
    EXPECT_EQ(fetch(300, 200, 1), first);
    fetch(100, 50, 1);
    // The 100x50 source is widened to 101x52, or 21008 bytes. The large image needed 4 * 301 * 202
    // = 243208 bytes, so a kept buffer would clearly exceed the limit.
    EXPECT_LE(capacity, 4u * 101 * 52) << "the small image still holds the large one's memory";
}

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t size = 0;
    size_t resident = 0;
    // The first two fields of statm are the total and the resident size, both in pages, so the
    // result is scaled by the page size.
    statm >> size >> resident;
    return resident * (size_t)sysconf(_SC_PAGESIZE);
}

// A window whose image is not fetched again gives back the memory of its
// last image's pixels (64 MiB at the largest size).
TEST(ImageCompressor, LastImagesBufferIsGivenBackWhenNoFetchTakesItInTime) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine; this measures the real allocator";
#endif
    CompressorFixture c(80, 10min, 50ms);
    c.owner->image = makeGradientImage(4096, 4096, 4096);
    // Measured after the 64 MiB source image was created, so that only memory taken by the
    // compression counts against the limit.
    size_t before = residentBytes();
    c.compress([&]() { c.compressor->updateNotify(); });
    c.newestImage();
    // Allows for memory that the allocator and libraries keep, yet is far below the 64 MiB of the
    // pixel buffer, so holding on to that buffer still fails the test.
    const size_t slack = 16u << 20;
    EXPECT_TRUE(c.fx.pumpUntil([&]() { return residentBytes() < before + slack; }))
        << "still resident: " << (residentBytes() - before) / 1024 << " KiB more than before the image";
}

// The white pixel is not widened: both signals are 0, which would turn a 1x1 source into 2x3. The
// PNG type tells this image from the built-in one, which is a JPEG.
TEST(ImageCompressor, WithoutItsOwnerTheImageIsOneWhitePixel) {
    CompressorFixture c(101);
    c.owner.reset();
    c.compress([&]() {
        c.compressor->setCursorSignal(0);
        c.compressor->setIframeSignal(0);
    });
    Answer answer = c.get("/wait");
    EXPECT_EQ(answer.contentType, "image/png");
    RGBImage decoded = answer.decode();
    EXPECT_EQ(decoded.width, 1u);
    EXPECT_EQ(decoded.height, 1u);
    EXPECT_EQ(decoded.pixels, (std::vector<uint8_t>{255, 255, 255}));
}

TEST(ImageCompressor, QualityPicksTheFormatAndAChangeAppliesFromTheNextFetch) {
    CompressorFixture c(50);
    c.compress([&]() {
        c.compressor->updateNotify();
        // The fetch for updateNotify has already begun with quality 50, so this change waits.
        // Sending the JPEG releases the second fetch, and the next request gets the PNG.
        c.compressor->setQuality(101);
    });
    EXPECT_EQ(c.get("/wait").contentType, "image/jpeg");
    EXPECT_EQ(c.fetches(), 2);
    EXPECT_EQ(c.get("/wait").contentType, "image/png");

    // 100 is still a JPEG quality; only 101 stands for PNG in these tests.
    c.compress([&]() { c.compressor->setQuality(100); });
    Answer answer = c.get("/wait");
    EXPECT_EQ(answer.contentType, "image/jpeg");
    EXPECT_EQ(answer.decode().width, 65u);
}

TEST(ImageCompressor, UnchangedSettingsFetchNothing) {
    CompressorFixture c(80);
    c.call([&]() {
        c.compressor->setQuality(80);
        c.compressor->setIframeSignal(1);
        c.compressor->setCursorSignal(1);
        EXPECT_EQ(c.compressor->quality(), 80);
    });
    EXPECT_EQ(c.fetches(), 0);
}

TEST(ImageCompressor, WaitingRequestTakesAnUnsentImageAtOnce) {
    CompressorFixture c(80);
    c.compress([&]() { c.compressor->updateNotify(); });
    Answer answer = c.get("/wait");
    EXPECT_EQ(answer.contentType, "image/jpeg");
    EXPECT_EQ(answer.decode().width, 65u);
}

TEST(ImageCompressor, WaitingRequestIsHeldUntilTheNextImage) {
    CompressorFixture c(80);
    c.compress([&]() { c.compressor->updateNotify(); });
    // Sending the image with "/now" marks it as sent, so the "/wait" request that follows has
    // nothing new to take and is held.
    EXPECT_EQ(c.get("/now").decode().width, 65u);

    std::future<Answer> held = c.send("/wait");
    c.fx.pump();
    EXPECT_FALSE(CompressorFixture::answered(held));
    c.compress([&]() {
        c.owner->image = makeGradientImage(100, 50, 100);
        c.compressor->updateNotify();
    });
    EXPECT_EQ(c.await(held).decode().width, 101u);
}

TEST(ImageCompressor, SecondRequestAnswersTheHeldOneFirst) {
    CompressorFixture c(80);
    c.compress([&]() { c.compressor->updateNotify(); });
    Answer sent = c.get("/now");

    std::future<Answer> first = c.send("/wait");
    std::future<Answer> second = c.send("/wait");
    // At most one request is held. The second takes the place of the first, which is answered with
    // the image already sent, although nothing new was fetched.
    EXPECT_EQ(c.await(first).body, sent.body);
    EXPECT_FALSE(CompressorFixture::answered(second));
    c.compress([&]() {
        c.owner->image = makeGradientImage(30, 20, 30);
        c.compressor->updateNotify();
    });
    EXPECT_EQ(c.await(second).decode().width, 31u);
}

TEST(ImageCompressor, NowRequestAnswersTheHeldOneAndRepeatsTheNewestImage) {
    CompressorFixture c(80);
    c.compress([&]() { c.compressor->updateNotify(); });
    Answer sent = c.get("/now");
    std::future<Answer> held = c.send("/wait");
    Answer now = c.get("/now");
    EXPECT_EQ(c.await(held).body, sent.body);
    EXPECT_EQ(now.body, sent.body);
}

TEST(ImageCompressor, HeldRequestGetsTheNewestImageAfterTheSendTimeout) {
    // The timeout of 1 ms ends the hold while no new image is coming, so the request gets a repeat
    // of the old one.
    CompressorFixture c(80, 1ms);
    c.compress([&]() { c.compressor->updateNotify(); });
    Answer sent = c.get("/now");
    Answer late = c.get("/wait");
    EXPECT_EQ(late.body, sent.body);
}

TEST(ImageCompressor, FlushAnswersTheHeldRequest) {
    CompressorFixture c(80);
    std::future<Answer> held = c.send("/wait");
    c.call([&]() { c.compressor->flush(); });
    Answer answer = c.await(held);
    // Nothing was ever fetched, so the answer is the built-in white pixel with its 283 bytes.
    EXPECT_EQ(answer.body.size(), 283u);
}

TEST(ImageCompressor, AfterStopFetchingRequestsGetTheLastImage) {
    CompressorFixture c(80);
    c.compress([&]() { c.compressor->updateNotify(); });
    Answer sent = c.get("/now");
    c.call([&]() {
        c.compressor->stopFetching();
        c.compressor->updateNotify();
        c.compressor->setQuality(101);
    });
    // After stopFetching neither the update nor the quality change leads to a fetch, so the count
    // stays at the one from before, and the JPEG is repeated even though the quality is now 101.
    EXPECT_EQ(c.fetches(), 1);
    EXPECT_EQ(c.get("/now").body, sent.body);
}

TEST(ImageCompressor, ImageIsFetchedOnlyAfterTheLastOneWasSent) {
    CompressorFixture c(80);
    c.compress([&]() { c.compressor->updateNotify(); });
    c.call([&]() { c.compressor->updateNotify(); });
    // The second update is remembered while the first image is unsent. The "/now" request then
    // sends that image and releases the fetch.
    EXPECT_EQ(c.fetches(), 1);
    c.get("/now");
    EXPECT_EQ(c.fetches(), 2);
}

// A compressor whose owner holds it outside any HTTP server.
std::shared_ptr<ImageCompressor> startLargePNGCompression(QueueFixture& fx, const std::shared_ptr<ImageOwner>& owner) {
    // Noise of this size is slow to compress as PNG, so the compression is still running when this
    // function returns and the tests can act in the middle of it.
    owner->image = makeNoiseImage(4096, 4096, 4096, 23);
    std::shared_ptr<ImageCompressor> compressor;
    fx.apiCall([&]() {
        compressor = std::make_shared<ImageCompressor>(owner, 2s, 101);
        compressor->afterConstruct_(compressor);
        compressor->updateNotify();
    });
    return compressor;
}

TEST(ImageCompressor, ResultAfterTheQueueShutDownIsDroppedQuietly) {
    QueueFixture fx;
    std::shared_ptr<ImageOwner> owner = std::make_shared<ImageOwner>();
    std::shared_ptr<ImageCompressor> compressor = startLargePNGCompression(fx, owner);

    // The compression takes far longer than the shutdown, which needs one pass.
    fx.shutdown();
    ASSERT_TRUE(fx.pumpUntil([&]() { return fx.owner->shutdownCompletions == 1; }));
    // Taken after the shutdown has completed, so a later rise could only come from the late
    // compression result.
    int requests = fx.owner->runRequests;

    std::weak_ptr<ImageCompressor> weak = compressor;
    compressor.reset();
    // The test held the last strong reference, so a running compression must not keep the
    // compressor alive through one of its own.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(fx.owner->runRequests, requests);
}

TEST(ImageCompressor, DroppingTheCompressorDuringACompressionDestroysItAtOnce) {
    QueueFixture fx;
    std::shared_ptr<ImageOwner> owner = std::make_shared<ImageOwner>();
    std::shared_ptr<ImageCompressor> compressor = startLargePNGCompression(fx, owner);
    std::weak_ptr<ImageCompressor> weak = compressor;
    // Lets the compressor thread take up the compression (no timing is asserted).
    std::this_thread::sleep_for(50ms);
    fx.apiCall([&]() { compressor.reset(); });
    EXPECT_TRUE(weak.expired());
    // Gives a result that was already queued the chance to run with the compressor gone, which
    // must do no harm.
    fx.pump();
}

}
}
