#include "png.hpp"

#include "jpeg.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <zlib.h>

namespace {

const std::array<uint32_t, 256> crcTable = []() {
    std::array<uint32_t, 256> table;
    for(uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for(int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320 ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}();

void appendBigEndian(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[4] = {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
    out.insert(out.end(), bytes, bytes + 4);
}

// Writes one chunk at the end of a byte vector: length, type, data, CRC.
class ChunkWriter {
public:
    void start(std::vector<uint8_t>& out, const char* type) {
        out_ = &out;
        start_ = out.size();
        crc_ = 0xFFFFFFFF;
        out.insert(out.end(), 4, 0);
        append(type, 4);
    }

    void append(const void* data, size_t n) {
        size_t pos = out_->size();
        const uint8_t* bytes = (const uint8_t*)data;
        out_->insert(out_->end(), bytes, bytes + n);
        updateCRC(pos);
    }

    // Runs bytes written straight into the vector through the CRC.
    void updateCRC(size_t pos) {
        const uint8_t* bytes = out_->data();
        size_t end = out_->size();
        uint32_t crc = crc_;
        for(size_t i = pos; i < end; ++i) {
            crc = (crc >> 8) ^ crcTable[(crc ^ bytes[i]) & 0xFF];
        }
        crc_ = crc;
    }

    void finish() {
        uint32_t length = (uint32_t)(out_->size() - start_ - 8);
        uint8_t* lengthBytes = out_->data() + start_;
        lengthBytes[0] = (uint8_t)(length >> 24);
        lengthBytes[1] = (uint8_t)(length >> 16);
        lengthBytes[2] = (uint8_t)(length >> 8);
        lengthBytes[3] = (uint8_t)length;
        appendBigEndian(*out_, ~crc_);
    }

private:
    std::vector<uint8_t>* out_ = nullptr;
    size_t start_ = 0;
    uint32_t crc_ = 0;
};

void writeChunk(std::vector<uint8_t>& out, const char* type, const void* data, size_t n) {
    ChunkWriter writer;
    writer.start(out, type);
    writer.append(data, n);
    writer.finish();
}

struct Band {
    const uint8_t* image;
    size_t width;
    size_t pitch;
    size_t startY;
    size_t endY;
    bool isLast;
};

struct Result {
    size_t uncompressedSize;
    uint32_t checksum;
    std::vector<uint8_t> idat;
};

struct Job {
    bool stop;
    std::promise<Result> resultPromise;
    std::future<std::unique_ptr<Job>> nextJob;
    Band band;
};

// x minus the Paeth predictor of a (left), b (above) and c (above left).
inline uint8_t paethResidual(int x, int a, int b, int c) {
    int pa = std::abs(b - c);
    int pb = std::abs(a - c);
    int pc = std::abs(a + b - 2 * c);
    int bOrC = pb <= pc ? b : c;
    return (uint8_t)(x - (pa <= pb && pa <= pc ? a : bOrC));
}

// Filter type 1 (Sub): each colour byte minus that of the pixel to its left.
void filterSub(const uint8_t* src, size_t width, uint8_t* dest) {
    *dest++ = 1;
    dest[0] = src[2];
    dest[1] = src[1];
    dest[2] = src[0];
    for(size_t x = 1; x < width; ++x) {
        const uint8_t* px = src + 4 * x;
        uint8_t* out = dest + 3 * x;
        for(int i = 0; i < 3; ++i) {
            out[i] = (uint8_t)(px[2 - i] - px[2 - i - 4]);
        }
    }
}

// Filter type 4 (Paeth) against the row above in the source image.
void filterPaeth(const uint8_t* src, const uint8_t* above, size_t width, uint8_t* dest) {
    *dest++ = 4;
    for(int i = 0; i < 3; ++i) {
        dest[i] = (uint8_t)(src[2 - i] - above[2 - i]);
    }
    size_t x = 1;
    // Four pixels at a time in source byte order (the fourth bytes included);
    // the fixed block size lets the compiler vectorise it.
    constexpr size_t BlockPixels = 4;
    for(; x + BlockPixels <= width; x += BlockPixels) {
        const uint8_t* px = src + 4 * x;
        const uint8_t* up = above + 4 * x;
        uint8_t block[4 * BlockPixels];
        for(size_t j = 0; j < 4 * BlockPixels; ++j) {
            block[j] = paethResidual(px[j], px[(ptrdiff_t)j - 4], up[j], up[(ptrdiff_t)j - 4]);
        }
        uint8_t* out = dest + 3 * x;
        for(size_t p = 0; p < BlockPixels; ++p) {
            out[3 * p] = block[4 * p + 2];
            out[3 * p + 1] = block[4 * p + 1];
            out[3 * p + 2] = block[4 * p];
        }
    }
    for(; x < width; ++x) {
        const uint8_t* px = src + 4 * x;
        const uint8_t* up = above + 4 * x;
        uint8_t* out = dest + 3 * x;
        for(int i = 0; i < 3; ++i) {
            out[i] = paethResidual(px[2 - i], px[2 - i - 4], up[2 - i], up[2 - i - 4]);
        }
    }
}

// Rows filtered at a time and handed to deflate: the strip stays in the
// cache, and no filtered copy of the whole band is made.
constexpr size_t StripRows = 16;
// Bytes of output room added at a time.
constexpr size_t OutputStep = 8192;

// Filters rows [startY, endY) into dest, each behind its filter type byte.
void filterRows(const Band& band, size_t startY, size_t endY, uint8_t* dest) {
    size_t rowBytes = 3 * band.width + 1;
    for(size_t y = startY; y < endY; ++y, dest += rowBytes) {
        const uint8_t* row = band.image + 4 * band.pitch * y;
        if(y == 0) {
            filterSub(row, band.width, dest);
        } else {
            filterPaeth(row, row - 4 * band.pitch, band.width, dest);
        }
    }
}

// Deflates all of the stream's input (and with a flush, everything pending)
// onto the end of out.
void deflateInto(z_stream& zStream, int flush, std::vector<uint8_t>& out) {
    do {
        size_t oldSize = out.size();
        out.resize(oldSize + OutputStep);
        zStream.next_out = out.data() + oldSize;
        zStream.avail_out = (uInt)OutputStep;
        int res = deflate(&zStream, flush);
        CHECK(res == Z_OK || res == Z_STREAM_END || res == Z_BUF_ERROR);
        out.resize(out.size() - zStream.avail_out);
    } while(zStream.avail_out == 0);
    CHECK(zStream.avail_in == 0);
}

// Filters and deflates one band as a raw deflate stream in one IDAT chunk;
// all but the last band end with a sync flush, so that the bands join into
// one stream. The checksum is the Adler-32 of the filtered bytes.
Result compressPNGPart(const Band& band) {
    CHECK(band.startY < band.endY);
    size_t rowBytes = 3 * band.width + 1;
    std::unique_ptr<uint8_t[]> strip = std::make_unique_for_overwrite<uint8_t[]>(rowBytes * std::min(StripRows, band.endY - band.startY));

    z_stream zStream;
    memset(&zStream, 0, sizeof(zStream));
    CHECK(deflateInit2(&zStream, 1, Z_DEFLATED, -15, 8, Z_RLE) == Z_OK);

    std::vector<uint8_t> chunk;
    ChunkWriter writer;
    writer.start(chunk, "IDAT");
    size_t dataStart = chunk.size();
    uLong checksum = adler32(0, nullptr, 0);
    for(size_t y = band.startY; y < band.endY; y += StripRows) {
        size_t endY = std::min(y + StripRows, band.endY);
        size_t bytes = rowBytes * (endY - y);
        filterRows(band, y, endY, strip.get());
        checksum = adler32(checksum, strip.get(), (uInt)bytes);
        zStream.next_in = strip.get();
        zStream.avail_in = (uInt)bytes;
        int flush = endY < band.endY ? Z_NO_FLUSH : (band.isLast ? Z_FINISH : Z_SYNC_FLUSH);
        deflateInto(zStream, flush, chunk);
    }
    int res = deflateEnd(&zStream);
    CHECK(res == Z_OK || res == Z_DATA_ERROR);
    writer.updateCRC(dataStart);
    writer.finish();
    // The chunk is kept as long as its image is the newest: no spare room.
    chunk.shrink_to_fit();
    return Result{rowBytes * (band.endY - band.startY), (uint32_t)checksum, std::move(chunk)};
}

void workerLoop(std::future<std::unique_ptr<Job>> jobFuture) {
    while(true) {
        std::unique_ptr<Job> job = jobFuture.get();
        if(job->stop) {
            return;
        }
        jobFuture = std::move(job->nextJob);
        job->resultPromise.set_value(compressPNGPart(job->band));
    }
}

std::vector<uint8_t> headerPiece(size_t width, size_t height) {
    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<uint8_t> piece(signature, signature + 8);

    std::vector<uint8_t> ihdr;
    appendBigEndian(ihdr, (uint32_t)width);
    appendBigEndian(ihdr, (uint32_t)height);
    const uint8_t format[5] = {8, 2, 0, 0, 0};
    ihdr.insert(ihdr.end(), format, format + 5);
    writeChunk(piece, "IHDR", ihdr.data(), ihdr.size());

    const uint8_t zlibHeader[2] = {0x78, 0x01};
    writeChunk(piece, "IDAT", zlibHeader, 2);
    return piece;
}

std::vector<uint8_t> trailerPiece(uint32_t adler) {
    std::vector<uint8_t> adlerBytes;
    appendBigEndian(adlerBytes, adler);
    std::vector<uint8_t> piece;
    writeChunk(piece, "IDAT", adlerBytes.data(), adlerBytes.size());
    writeChunk(piece, "IEND", nullptr, 0);
    return piece;
}

struct Worker {
    std::thread thread;
    std::promise<std::unique_ptr<Job>> jobPromise;
};

}

struct PNGCompressor::Impl {
    std::vector<Worker> workers;
};

PNGCompressor::PNGCompressor(size_t threadCount)
    : impl_(std::make_unique<Impl>())
{
    CHECK(threadCount >= 1);
    impl_->workers.resize(threadCount - 1);
    for(Worker& worker : impl_->workers) {
        worker.thread = std::thread(workerLoop, worker.jobPromise.get_future());
    }
}

PNGCompressor::~PNGCompressor() {
    for(Worker& worker : impl_->workers) {
        std::unique_ptr<Job> job = std::make_unique<Job>();
        job->stop = true;
        worker.jobPromise.set_value(std::move(job));
        worker.thread.join();
    }
}

std::vector<std::vector<uint8_t>> PNGCompressor::compress(const uint8_t* image, size_t width, size_t height, size_t pitch) {
    CHECK(width > 0 && height > 0);
    std::vector<Worker>& workers = impl_->workers;
    size_t bandCount = std::min(height, workers.size() + 1);
    auto makeBand = [&](size_t i) {
        return Band{image, width, pitch, i * height / bandCount, (i + 1) * height / bandCount, i + 1 == bandCount};
    };

    std::vector<std::future<Result>> resultFutures;
    for(size_t i = 1; i < bandCount; ++i) {
        Worker& worker = workers[i - 1];
        std::promise<std::unique_ptr<Job>> nextPromise;
        std::unique_ptr<Job> job = std::make_unique<Job>();
        job->stop = false;
        job->nextJob = nextPromise.get_future();
        job->band = makeBand(i);
        resultFutures.push_back(job->resultPromise.get_future());
        worker.jobPromise.set_value(std::move(job));
        worker.jobPromise = std::move(nextPromise);
    }

    std::vector<Result> results;
    results.push_back(compressPNGPart(makeBand(0)));
    for(std::future<Result>& future : resultFutures) {
        results.push_back(future.get());
    }

    std::vector<std::vector<uint8_t>> pieces;
    pieces.push_back(headerPiece(width, height));
    uLong adler = 1;
    for(Result& result : results) {
        adler = adler32_combine(adler, result.checksum, (z_off_t)result.uncompressedSize);
        pieces.push_back(std::move(result.idat));
    }
    pieces.push_back(trailerPiece((uint32_t)adler));
    return pieces;
}
