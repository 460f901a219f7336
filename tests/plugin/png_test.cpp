/*
 * Tests a multi-threaded PNG encoder at two levels: a full decode compared with the source
 * colours, and a byte-level check of how the output is put together. The encoder returns a list of
 * pieces: a head, one compressed band of rows per job, and a tail. The helpers cut pieces into
 * chunks, join the IDAT data into one zlib stream, inflate it and pass the output in blocks to a
 * row checker that undoes the filters. Further tests cover reuse of one compressor, a very large
 * image, thread shutdown, and aborts on bad arguments.
 */
#include "image_test_support.hpp"
#include "png.hpp"

#include "common.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include <zlib.h>

namespace {

using ambertallow::test::BGRXImage;
using ambertallow::test::decodePNG;
using ambertallow::test::joinPieces;
using ambertallow::test::makeNoiseImage;
using ambertallow::test::RGBImage;
using ambertallow::test::toRGB;

using Pieces = std::vector<std::vector<uint8_t>>;

uint32_t readBigEndian(const uint8_t* bytes) {
    // The casts come before the shifts because a uint8_t promotes to int, where a top byte of 128
    // or more shifted by 24 would not fit. The bytes 0, 0, 1, 44 give 256 + 44 = 300.
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

// Splits a run of chunks, failing the test on a bad length or CRC.
std::vector<Chunk> parseChunks(const uint8_t* bytes, size_t size) {
    std::vector<Chunk> chunks;
    size_t pos = 0;
    while(pos < size) {
        // A chunk takes 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the
        // CRC. EXPECT records a failure but carries on, so the separate check below is what stops
        // reads past the end.
        EXPECT_LE(pos + 12, size);
        if(pos + 12 > size) {
            break;
        }
        uint32_t length = readBigEndian(bytes + pos);
        EXPECT_LE(pos + 12 + length, size);
        if(pos + 12 + length > size) {
            break;
        }
        // The CRC covers the type and the data but not the length field, hence the start at pos +
        // 4 and the size 4 + length.
        uLong crc = crc32(crc32(0, nullptr, 0), bytes + pos + 4, 4 + length);
        EXPECT_EQ(readBigEndian(bytes + pos + 8 + length), (uint32_t)crc);
        chunks.push_back(Chunk{std::string((const char*)bytes + pos + 4, 4),
                               std::vector<uint8_t>(bytes + pos + 8, bytes + pos + 8 + length)});
        pos += 12 + length;
    }
    return chunks;
}

// An offset of 8 skips the PNG signature at the head of a file. The offset must not exceed the
// piece's size, or the unsigned subtraction wraps.
std::vector<Chunk> parseChunks(const std::vector<uint8_t>& piece, size_t offset = 0) {
    return parseChunks(piece.data() + offset, piece.size() - offset);
}

// Inflates a deflate stream, handing the output on in pieces; returns
// inflate's last result: Z_STREAM_END for a finished stream with the right
// check value, Z_BUF_ERROR for an unfinished one.
int inflateStream(const std::vector<uint8_t>& input, int windowBits, const std::function<void(const uint8_t*, size_t)>& sink) {
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    // With windowBits 15, inflate expects a zlib header and verifies the Adler-32 at the end. With
    // -15 it reads raw deflate data that has neither, which is how a single band is read.
    EXPECT_EQ(inflateInit2(&stream, windowBits), Z_OK);
    stream.next_in = (Bytef*)input.data();
    stream.avail_in = (uInt)input.size();
    std::vector<uint8_t> buffer(1 << 16);
    int res;
    do {
        stream.next_out = buffer.data();
        stream.avail_out = (uInt)buffer.size();
        res = inflate(&stream, Z_SYNC_FLUSH);
        // The sink runs before the result is tested, so output from the final call is delivered
        // too. It may therefore receive a block of size 0.
        sink(buffer.data(), buffer.size() - stream.avail_out);
    } while(res == Z_OK);
    inflateEnd(&stream);
    return res;
}

// Reverses filters 1 (Sub) and 4 (Paeth), the only ones the encoder writes,
// row by row, and compares each row with the source.
class RowChecker {
public:
    explicit RowChecker(const BGRXImage& source)
        : source_(source), rowBytes_(3 * source.width + 1), prev_(3 * source.width, 0) {}

    // Inflate's blocks don't line up with rows, so bytes gather in row_ until it holds one filter
    // byte plus 3 * width colour bytes. One call may complete several rows or none.
    void feed(const uint8_t* data, size_t size) {
        while(size > 0) {
            size_t n = std::min(size, rowBytes_ - row_.size());
            row_.insert(row_.end(), data, data + n);
            data += n;
            size -= n;
            if(row_.size() == rowBytes_) {
                checkRow();
                row_.clear();
            }
        }
    }

    size_t rows() const { return y_; }
    size_t mismatchedRows() const { return mismatches_; }
    bool partialRow() const { return !row_.empty(); }

private:
    static uint8_t paeth(int a, int b, int c) {
        int p = a + b - c;
        int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 50, b =
        // 60, c = 40, p is 70 and the distances are 20, 10 and 30, so the result is 60.
        return (uint8_t)(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));
    }

    void checkRow() {
        EXPECT_EQ(row_[0], y_ == 0 ? 1 : 4) << "filter of row " << y_;
        std::vector<uint8_t> cur(3 * source_.width);
        for(size_t i = 0; i < cur.size(); ++i) {
            // Neighbours are taken from decoded bytes, three back for the same colour of the pixel
            // to the left. Left of the first pixel they count as 0, and prev_ starts as zeros for
            // the row above the first.
            int a = i >= 3 ? cur[i - 3] : 0;
            int b = prev_[i];
            int c = i >= 3 ? prev_[i - 3] : 0;
            cur[i] = (uint8_t)(row_[i + 1] + (row_[0] == 1 ? a : paeth(a, b, c)));
        }
        // Surplus rows are not compared, which would read outside the source, but they still raise
        // y_, so the caller's row count exposes them.
        if(y_ < source_.height) {
            for(size_t x = 0; x < source_.width; ++x) {
                const uint8_t* px = source_.pixel(x, y_);
                // The source stores blue, green, red while PNG stores red, green, blue, so the
                // indices run in reverse. The break counts a row once however many pixels differ.
                if(cur[3 * x] != px[2] || cur[3 * x + 1] != px[1] || cur[3 * x + 2] != px[0]) {
                    ++mismatches_;
                    break;
                }
            }
        }
        prev_ = std::move(cur);
        ++y_;
    }

    // Held by reference, so the image must outlive the checker.
    const BGRXImage& source_;
    size_t rowBytes_;
    std::vector<uint8_t> prev_;
    std::vector<uint8_t> row_;
    size_t y_ = 0;
    size_t mismatches_ = 0;
};

// The IDAT data of every piece after the first, in order.
std::vector<std::vector<uint8_t>> bandData(const Pieces& pieces) {
    std::vector<std::vector<uint8_t>> bands;
    // The last piece is left out because it holds the Adler-32 and IEND rather than a band.
    // Writing i + 1 < size also avoids wrapping when the list is empty.
    for(size_t i = 1; i + 1 < pieces.size(); ++i) {
        std::vector<Chunk> chunks = parseChunks(pieces[i]);
        EXPECT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks.at(0).type, "IDAT");
        bands.push_back(chunks.at(0).data);
    }
    return bands;
}

// The whole zlib stream: the IDAT data of all pieces joined.
std::vector<uint8_t> zlibStream(const Pieces& pieces) {
    std::vector<uint8_t> file = joinPieces(pieces);
    std::vector<uint8_t> stream;
    for(const Chunk& chunk : parseChunks(file, 8)) {
        if(chunk.type == "IDAT") {
            stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
        }
    }
    return stream;
}

// Both the stream result and the row counts are needed: a matching picture could still carry a
// wrong checksum, and a finished stream could still be short of rows or end inside one.
void expectDecodesToSource(const Pieces& pieces, const BGRXImage& source) {
    RowChecker checker(source);
    int res = inflateStream(zlibStream(pieces), 15, [&](const uint8_t* data, size_t size) { checker.feed(data, size); });
    EXPECT_EQ(res, Z_STREAM_END) << "stream unfinished or Adler-32 wrong";
    EXPECT_EQ(checker.rows(), source.height);
    EXPECT_FALSE(checker.partialRow());
    EXPECT_EQ(checker.mismatchedRows(), 0u);
}

// The pitch is the distance between row starts in pixels, so 10 wide with pitch 13 leaves 3 unused
// pixels per row.
struct SizeCase {
    size_t width;
    size_t height;
    size_t pitch;
    size_t threads;
};

std::ostream& operator<<(std::ostream& out, const SizeCase& c) {
    return out << c.width << "x" << c.height << " pitch " << c.pitch << " threads " << c.threads;
}

class PNGSize : public testing::TestWithParam<SizeCase> {};

TEST_P(PNGSize, LibpngDecodesExactlyTheSourceColours) {
    const SizeCase& c = GetParam();
    BGRXImage image = makeNoiseImage(c.width, c.height, c.pitch, (unsigned)(c.width * 31 + c.height));
    PNGCompressor compressor(c.threads);
    RGBImage decoded = decodePNG(joinPieces(compressor.compress(image.data(), c.width, c.height, c.pitch)));
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_TRUE(decoded.pixels == toRGB(image).pixels);
}

TEST_P(PNGSize, BandsJoinIntoOneZlibStreamWithTheCombinedAdler32) {
    const SizeCase& c = GetParam();
    BGRXImage image = makeNoiseImage(c.width, c.height, c.pitch, 5);
    PNGCompressor compressor(c.threads);
    Pieces pieces = compressor.compress(image.data(), c.width, c.height, c.pitch);

    // No band is empty: with fewer rows than threads there is one band per row. The two extra
    // pieces are the head and the tail.
    size_t bandCount = std::min(c.height, c.threads);
    ASSERT_EQ(pieces.size(), bandCount + 2);
    expectDecodesToSource(pieces, image);

    std::vector<std::vector<uint8_t>> bands = bandData(pieces);
    for(size_t i = 0; i < bandCount; ++i) {
        // Rounding down at both ends spreads the remainder without gaps or overlaps. Ten rows in 4
        // bands start at 0, 2, 5 and 7, giving 2, 3, 2 and 3 rows.
        size_t rows = (i + 1) * c.height / bandCount - i * c.height / bandCount;
        size_t bytes = 0;
        uint8_t firstFilter = 0;
        int res = inflateStream(bands[i], -15, [&](const uint8_t* data, size_t size) {
            if(bytes == 0 && size > 0) {
                firstFilter = data[0];
            }
            bytes += size;
        });
        // Only the last band closes the deflate stream; the others must stop where the next can
        // follow, so inflate runs out of input. Inflating each band alone also shows that none
        // refers back to data of an earlier band.
        EXPECT_EQ(res, i + 1 == bandCount ? Z_STREAM_END : Z_BUF_ERROR) << "band " << i;
        EXPECT_EQ(bytes, rows * (3 * c.width + 1)) << "band " << i;
        // A later band starts with Paeth, not Sub, so its first row is predicted from the last
        // source row of the band before it.
        EXPECT_EQ(firstFilter, i == 0 ? 1 : 4) << "band " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PNGSize, testing::Values(
    SizeCase{1, 1, 1, 1},
    SizeCase{1, 1, 1, 4},
    SizeCase{5, 1, 5, 4},
    SizeCase{3, 2, 3, 4},
    SizeCase{7, 10, 7, 4},
    SizeCase{10, 7, 13, 3},
    SizeCase{333, 101, 340, 4},
    SizeCase{257, 255, 257, 2},
    SizeCase{1000, 600, 1000, 1}
));

TEST(PNG, FileStartsWithSignatureHeaderAndZlibHeader) {
    BGRXImage image = makeNoiseImage(300, 200, 300, 9);
    PNGCompressor compressor(4);
    Pieces pieces = compressor.compress(image.data(), 300, 200, 300);
    ASSERT_EQ(pieces.size(), 6u);
    // 47 is 8 signature bytes, 25 for IHDR with its 13 data bytes, and 14 for an IDAT holding just
    // the two-byte zlib header.
    ASSERT_EQ(pieces[0].size(), 47u);
    const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    EXPECT_EQ(memcmp(pieces[0].data(), signature, 8), 0);
    std::vector<Chunk> chunks = parseChunks(pieces[0], 8);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    // Width 300 is stored as 0, 0, 1, 44 and height 200 as 0, 0, 0, 200, followed by 8 bits per
    // channel and colour type 2, RGB without alpha.
    EXPECT_EQ(chunks[0].data, (std::vector<uint8_t>{0, 0, 1, 44, 0, 0, 0, 200, 8, 2, 0, 0, 0}));
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[1].data, (std::vector<uint8_t>{0x78, 0x01}));

    std::vector<Chunk> last = parseChunks(pieces[5]);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].type, "IDAT");
    EXPECT_EQ(last[0].data.size(), 4u);
    EXPECT_EQ(last[1].type, "IEND");
    EXPECT_TRUE(last[1].data.empty());
}

TEST(PNG, TheCompressorEncodesOneImageAfterAnother) {
    PNGCompressor compressor(4);
    // The band count goes from 4 to 2 and back to 4, so anything left over from an earlier image
    // would show up in the next.
    for(size_t height : {9, 2, 40}) {
        BGRXImage image = makeNoiseImage(21, height, 21, (unsigned)height);
        Pieces pieces = compressor.compress(image.data(), 21, height, 21);
        EXPECT_EQ(pieces.size(), std::min<size_t>(height, 4) + 2);
        expectDecodesToSource(pieces, image);
    }
}

TEST(PNG, LargestImageOfTheCompressorEncodesExactly) {
    // Rows one pixel apart: a differing row for every y from a small buffer.
    const size_t width = 16385, height = 16386;
    // Pixel (x, y) lies at index x + y, at most 16384 + 16385 = 32769, so width + height pixels
    // are enough. That is about 131 KB instead of about 1 GB.
    BGRXImage image{width, height, 1, std::vector<uint8_t>(4 * (width + height))};
    for(size_t i = 0; i < width + height; ++i) {
        uint8_t* px = image.pixels.data() + 4 * i;
        px[0] = (uint8_t)(i / 7);
        px[1] = (uint8_t)(i / 300);
        px[2] = (uint8_t)(i % 11 == 0 ? 255 : i / 5000);
        px[3] = (uint8_t)i;
    }
    PNGCompressor compressor(4);
    Pieces pieces = compressor.compress(image.data(), width, height, 1);
    ASSERT_EQ(pieces.size(), 6u);
    std::vector<Chunk> header = parseChunks(pieces[0], 8);
    EXPECT_EQ(readBigEndian(header.at(0).data.data()), width);
    EXPECT_EQ(readBigEndian(header.at(0).data.data() + 4), height);
    expectDecodesToSource(pieces, image);
}

// Linux lists one directory entry per live thread under this path.
size_t threadsOfThisProcess() {
    size_t count = 0;
    for([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

TEST(PNG, WorkersThatNeverGotAJobEndCleanly) {
    size_t threadsBefore = threadsOfThisProcess();
    {
        // One compressor never receives an image, and the other gets two rows for four threads, so
        // just two bands. Both are destroyed at the end of this block, before the threads are
        // counted again.
        PNGCompressor idle(4);
        BGRXImage image = makeNoiseImage(4, 2, 4, 1);
        PNGCompressor used(4);
        RGBImage decoded = decodePNG(joinPieces(used.compress(image.data(), 4, 2, 4)));
        EXPECT_TRUE(decoded.pixels == toRGB(image).pixels);
    }
    EXPECT_EQ(threadsOfThisProcess(), threadsBefore) << "every worker has ended with its compressor";
}

struct FatalCase {
    size_t threads;
    size_t width;
    size_t height;
    const char* message;
};

// GoogleTest uses this to print the parameter; the expected message is left out.
void PrintTo(const FatalCase& c, std::ostream* out) {
    *out << c.width << "x" << c.height << " threads " << c.threads;
}

class PNGFatal : public testing::TestWithParam<FatalCase> {};

TEST_P(PNGFatal, BadArgumentsAbortWithoutThePanicCallback) {
    // The threadsafe style runs the statement in a freshly started process, and the callback is
    // set only there. If the callback were called, the child would exit with code 3 rather than
    // die by SIGABRT, and the test would fail.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FatalCase& c = GetParam();
    uint8_t pixel[4] = {0, 0, 0, 0};
    EXPECT_EXIT({
        ambertallow::setPanicCallback([](const char*, const char*) { _exit(3); });
        PNGCompressor compressor(c.threads);
        compressor.compress(pixel, c.width, c.height, 1);
    }, testing::KilledBySignal(SIGABRT), c.message);
}

INSTANTIATE_TEST_SUITE_P(Arguments, PNGFatal, testing::Values(
    FatalCase{0, 1, 1, "FATAL ERROR .*png\\.cpp:[0-9]+: Condition 'threadCount >= 1' does not hold"},
    FatalCase{2, 0, 1, "FATAL ERROR .*png\\.cpp:[0-9]+: Condition 'width > 0 && height > 0' does not hold"},
    FatalCase{2, 1, 0, "FATAL ERROR .*png\\.cpp:[0-9]+: Condition 'width > 0 && height > 0' does not hold"}
));

}
