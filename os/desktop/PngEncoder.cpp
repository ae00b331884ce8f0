/*
 * Encodes pictures as 8-bit RGB or RGBA PNG files by splitting the rows into pieces that are
 * filtered and deflated side by side, then joined into one zlib stream. Each piece primes deflate
 * with the filtered bytes of the rows above it and ends on a sync flush, so the pieces' raw
 * deflate outputs follow one another as a single valid stream. encodeRows writes the zlib header
 * once, combines the pieces' adler-32 sums for the trailer, and wraps each piece in its own IDAT
 * chunk, joining CRCs instead of rereading bytes. Opacity is settled before any piece runs,
 * because it fixes channels and row size for all of them. PngEncoding runs pngData on a global
 * queue and hands the bytes to waiters on the queues they name.
 */
#include "os/desktop/PngEncoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "os/base/DispatchQueue.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/SideBySide.h"

namespace os::desktop {

namespace {

using Filter = PngEncoder::Filter;

constexpr std::size_t kWindow = 32768;               // deflate's window: a piece's dictionary
constexpr std::size_t kMinimumPieceBytes = 512 * 1024; // below this a piece costs more than it saves

// The picture's rows as the encoder reads them, and how it writes them.
struct Source {
    // Asked for one row at a time; it may return its own pixels or fill the scratch row it is
    // given.
    const PngRows* rows = nullptr;
    bool opaque = true;
    bool unpremultiply = false; // premultiplied rows with some transparency
    int width = 0;
    int height = 0;
    // 3 when opaque, else 4; also the bytes per pixel that the filters step by.
    std::size_t channels = 4;
    // width*4 while opacity is being found, width*channels once the pieces are encoded.
    std::size_t rowBytes = 0;
};

// Reads rows of a source, one at a time, into the bytes a PNG row holds.
class RowReader {
public:
    // A one-row premultiplied image serves both as the buffer row() may fill and as the target of
    // the unpremultiply conversion. A failed allocation throws, and the callers' catch turns that
    // into empty bytes.
    explicit RowReader(const Source& source)
        : source_(source), scratch_(source.width, 1, QImage::Format_ARGB32_Premultiplied)
    {
        if (scratch_.isNull())
            throw std::bad_alloc();
    }

    void read(int y, std::uint8_t* out)
    {
        // Fetched on every call, because the convertTo below may replace the image's buffer.
        auto* scratch = reinterpret_cast<QRgb*>(scratch_.bits());
        const QRgb* pixels = source_.rows->row(y, scratch);
        if (source_.unpremultiply) {
            // Straight alpha as Qt computes it (its own conversion, a row at
            // a time), so the file holds what Qt's writer would put there.
            if (pixels != scratch)
                std::memcpy(scratch, pixels, static_cast<std::size_t>(source_.width) * 4);
            // After the previous row's convertTo the scratch is ARGB32; relabelling it
            // premultiplied without touching the bytes makes this conversion unpremultiply again.
            scratch_.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
            scratch_.convertTo(QImage::Format_ARGB32);
            pixels = reinterpret_cast<const QRgb*>(scratch_.constBits());
        }
        const int width = source_.width;
        if (source_.opaque) {
            for (int x = 0; x < width; ++x) {
                const QRgb p = pixels[x];
                // QRgb is 0xAARRGGBB, so the shifts yield R, G, B (and A) in PNG byte order;
                // opaque rows drop alpha, three bytes a pixel.
                out[0] = static_cast<std::uint8_t>(p >> 16);
                out[1] = static_cast<std::uint8_t>(p >> 8);
                out[2] = static_cast<std::uint8_t>(p);
                out += 3;
            }
            return;
        }
        for (int x = 0; x < width; ++x) {
            const QRgb p = pixels[x];
            out[0] = static_cast<std::uint8_t>(p >> 16);
            out[1] = static_cast<std::uint8_t>(p >> 8);
            out[2] = static_cast<std::uint8_t>(p);
            out[3] = static_cast<std::uint8_t>(p >> 24);
            out += 4;
        }
    }

    // Whether rows [first, end) are all opaque.
    bool opaque(int first, int end)
    {
        auto* scratch = reinterpret_cast<QRgb*>(scratch_.bits());
        for (int y = first; y < end; ++y) {
            const QRgb* pixels = source_.rows->row(y, scratch);
            // ANDing every pixel into a value whose alpha starts at 0xff keeps 0xff only if every
            // alpha is 0xff: alphas 0xff and 0x80 leave 0x80.
            QRgb all = 0xff000000u;
            for (int x = 0; x < source_.width; ++x)
                all &= pixels[x];
            if ((all >> 24) != 0xff)
                return false;
        }
        return true;
    }

private:
    const Source& source_;
    QImage scratch_;
};

// The predictor of PNG's Paeth filter: the neighbour nearest a+b-c, with ties going to a, then b.
// For a=10, b=20, c=15, p is 15, and the distances 5, 5 and 0 pick c.
inline std::uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Writes the filtered bytes of `row` (after `prior`, the row above, zeros for
// the first) into out[0..n) and answers the sum of their magnitudes as
// signed bytes, the measure by which the adaptive choice picks a filter.
template <bool kMeasure>
std::uint64_t filterRow(Filter filter, const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                        std::size_t bpp, std::uint8_t* out)
{
    switch (filter) {
    case Filter::None:
    case Filter::Adaptive:
        // Adaptive is copied as None here; the adaptive choice itself only ever passes the five
        // concrete filters.
        std::memcpy(out, row, n);
        break;
    case Filter::Sub:
        // The first pixel has no left neighbour, which counts as zero, so its bytes pass
        // unchanged.
        for (std::size_t i = 0; i < bpp; ++i)
            out[i] = row[i];
        for (std::size_t i = bpp; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
        break;
    case Filter::Up:
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
        break;
    case Filter::Average:
        for (std::size_t i = 0; i < bpp; ++i)
            out[i] = static_cast<std::uint8_t>(row[i] - (prior[i] >> 1));
        for (std::size_t i = bpp; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
        break;
    case Filter::Paeth:
        for (std::size_t i = 0; i < bpp; ++i)
            out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
        for (std::size_t i = bpp; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - bpp], prior[i], prior[i - bpp]));
        break;
    }
    if (!kMeasure)
        return 0;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(out[i]))));
    return sum;
}

// The PNG filter type byte of each filter.
std::uint8_t filterType(Filter filter)
{
    switch (filter) {
    case Filter::Sub:
        return 1;
    case Filter::Up:
        return 2;
    case Filter::Average:
        return 3;
    case Filter::Paeth:
        return 4;
    default:
        return 0;
    }
}

// Filters rows [first, end) into out, (rowBytes + 1) bytes a row.
class RowFilter {
public:
    RowFilter(const Source& source, Filter filter)
        : source_(source), reader_(source), filter_(filter), raw_(source.rowBytes), prior_(source.rowBytes, 0)
    {
        if (filter == Filter::Adaptive)
            for (auto& candidate : candidates_)
                candidate.resize(source.rowBytes);
    }

    // `continued`: rows [first, end) follow the rows filtered last, whose
    // last row is still at hand as the one above.
    void filterRows(int first, int end, std::uint8_t* out, bool continued = false)
    {
        // prior_ holds whatever row was read last, so a range that does not continue rereads the
        // row above its first; row 0 keeps the zeros prior_ starts with.
        if (first > 0 && !continued)
            reader_.read(first - 1, prior_.data());
        const std::size_t n = source_.rowBytes;
        const std::size_t bpp = source_.channels;
        for (int y = first; y < end; ++y) {
            reader_.read(y, raw_.data());
            if (filter_ == Filter::Adaptive) {
                static constexpr std::array<Filter, 5> kAll = {Filter::None, Filter::Sub, Filter::Up,
                                                               Filter::Average, Filter::Paeth};
                std::size_t best = 0;
                std::uint64_t bestSum = UINT64_MAX;
                for (std::size_t f = 0; f < kAll.size(); ++f) {
                    const std::uint64_t sum = filterRow<true>(kAll[f], raw_.data(), prior_.data(), n, bpp,
                                                        candidates_[f].data());
                    // Strict comparison, so on a tie the earlier filter in kAll wins, None first.
                    if (sum < bestSum) {
                        bestSum = sum;
                        best = f;
                    }
                }
                out[0] = filterType(kAll[best]);
                std::memcpy(out + 1, candidates_[best].data(), n);
            } else {
                out[0] = filterType(filter_);
                filterRow<false>(filter_, raw_.data(), prior_.data(), n, bpp, out + 1);
            }
            out += n + 1;
            // The raw row just read becomes the one above the next; prior_ always holds unfiltered
            // bytes, as the filters need.
            raw_.swap(prior_);
        }
    }

private:
    const Source& source_;
    RowReader reader_;
    Filter filter_;
    std::vector<std::uint8_t> raw_;
    std::vector<std::uint8_t> prior_;
    std::array<std::vector<std::uint8_t>, 5> candidates_;
};

// One piece of the zlib stream: rows [first, end) filtered and deflated.
struct Piece {
    int first = 0;
    int end = 0;
    bool last = false;
    std::vector<std::uint8_t> deflated;
    // 1 is the adler-32 of no bytes, the value adler32_z(0, nullptr, 0) also gives.
    uLong adler = 1;     // of the piece's filtered bytes
    std::size_t length = 0; // of the piece's filtered bytes
    uLong crc = 0;       // of `deflated`
    bool ok = false;
};

// The deflated bytes of a piece: a buffer that grows by doubling, so only
// what is written is ever touched (a buffer of the worst case would fault in
// tens of megabytes of pages for a 4K picture).
class Output {
public:
    // A zero capacity would never grow; encodePiece always asks for at least 4096.
    explicit Output(std::size_t capacity) : bytes_(new std::uint8_t[capacity]), capacity_(capacity) {}
    std::uint8_t* end() { return bytes_.get() + size_; }
    std::size_t room() const { return capacity_ - size_; }
    void advance(std::size_t count) { size_ += count; }
    void grow()
    {
        std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[capacity_ * 2]);
        std::memcpy(larger.get(), bytes_.get(), size_);
        bytes_ = std::move(larger);
        capacity_ *= 2;
    }
    std::vector<std::uint8_t> take() const { return {bytes_.get(), bytes_.get() + size_}; }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// Hands `length` bytes to deflate with `flush`; false when zlib fails.
bool deflateInto(z_stream& stream, const std::uint8_t* data, std::size_t length, int flush, Output& out)
{
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(length);
    for (;;) {
        // Keeps at least 64 bytes free, so deflate is never called with a nearly full buffer.
        if (out.room() < 64)
            out.grow();
        stream.next_out = out.end();
        // avail_out is a uInt, so a buffer beyond 1 GiB is offered in parts.
        stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.room(), 1u << 30));
        const uInt before = stream.avail_out;
        const int result = deflate(&stream, flush);
        out.advance(before - stream.avail_out);
        if (result == Z_STREAM_END)
            return true;
        // Z_BUF_ERROR is not fatal here; the loop goes round again.
        if (result != Z_OK && result != Z_BUF_ERROR)
            return false;
        // Input used up with output room to spare means deflate has written everything this flush
        // asked for.
        if (stream.avail_in == 0 && stream.avail_out > 0)
            return true; // all taken (and flushed, for a flush)
    }
}

void encodePiece(const Source& source, const PngEncoder::Options& options, Piece& piece)
{
    try {
        const std::size_t stride = source.rowBytes + 1;
        RowFilter filter(source, options.filter);
        z_stream stream{};
        // Negative window bits give raw deflate with no zlib header or trailer of its own;
        // encodeRows writes those once for the joined stream.
        if (deflateInit2(&stream, options.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return;
        // Ends the stream on every way out, early returns and exceptions included.
        struct End {
            z_stream* stream;
            ~End() { deflateEnd(stream); }
        } end{&stream};

        // The rows just above the piece, filtered as the piece before filters
        // them, give the dictionary: the stream's last 32 KiB before it.
        const int dictionaryRows = std::min<int>(piece.first, static_cast<int>((kWindow + stride - 1) / stride));
        // ceil(32768 / stride) rows, fewer near the top. Width 1000 RGB gives stride 3001 and 11
        // rows, 33011 bytes, of which the last 32768 are set. These are the bytes the decoder has
        // just produced when this piece begins, so matches may reach back into them.
        if (dictionaryRows > 0) {
            std::vector<std::uint8_t> dictionary(static_cast<std::size_t>(dictionaryRows) * stride);
            // Left not continued, so the first dictionary row is filtered against its own row
            // above, exactly as the previous piece filtered it.
            filter.filterRows(piece.first - dictionaryRows, piece.first, dictionary.data());
            const std::size_t used = std::min(dictionary.size(), kWindow);
            if (deflateSetDictionary(&stream, dictionary.data() + dictionary.size() - used,
                                     static_cast<uInt>(used)) != Z_OK)
                return;
        }

        // A few rows at a time: filtered into a buffer that stays in the
        // cache, summed into the adler-32, handed to deflate.
        const int batchRows = static_cast<int>(std::max<std::size_t>(1, (64 * 1024) / stride));
        // Stride 3001 gives 21 rows, 63021 bytes a batch; a row wider than 64 KiB still makes a
        // batch of one.
        std::vector<std::uint8_t> batch(static_cast<std::size_t>(batchRows) * stride);
        const std::size_t pieceBytes = static_cast<std::size_t>(piece.end - piece.first) * stride;
        // Starts at a quarter of the filtered bytes plus 4 KiB; Output doubles from there if
        // deflate needs more.
        Output out(pieceBytes / 4 + 4096);
        uLong adler = adler32_z(0, nullptr, 0);
        for (int y = piece.first; y < piece.end; y += batchRows) {
            const int rows = std::min(batchRows, piece.end - y);
            // Every batch after the first continues the last one. The first continues the
            // dictionary rows when there were any, whose last row is the one above this piece.
            filter.filterRows(y, y + rows, batch.data(), y > piece.first || dictionaryRows > 0);
            const std::size_t length = static_cast<std::size_t>(rows) * stride;
            adler = adler32_z(adler, batch.data(), length);
            const bool lastBatch = y + rows >= piece.end;
            // Batches within a piece are not flushed. The last piece finishes with a final block;
            // every other piece ends with a sync flush, which ends a non-final block on a byte
            // boundary so the next piece's bytes can follow directly.
            const int flush = !lastBatch ? Z_NO_FLUSH : piece.last ? Z_FINISH : Z_SYNC_FLUSH;
            if (!deflateInto(stream, batch.data(), length, flush, out))
                return;
        }
        piece.adler = adler;
        // The filtered length is what adler32_combine needs to join this sum onto the earlier
        // pieces'.
        piece.length = pieceBytes;
        piece.deflated = out.take();
        piece.crc = crc32_z(0, piece.deflated.data(), piece.deflated.size());
        piece.ok = true;
    } catch (...) {
        piece.ok = false; // out of memory: the encoding fails, the process goes on
    }
}

void put32(QByteArray& out, std::uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

void putChunk(QByteArray& out, const char* type, const QByteArray& data)
{
    // The length counts the data alone; the CRC covers type and data.
    put32(out, static_cast<std::uint32_t>(data.size()));
    const qsizetype start = out.size();
    out.append(type, 4);
    out.append(data);
    put32(out, static_cast<std::uint32_t>(
                   crc32_z(0, reinterpret_cast<const Bytef*>(out.constData() + start), out.size() - start)));
}

QByteArray be32(std::uint32_t value)
{
    QByteArray bytes;
    put32(bytes, value);
    return bytes;
}

void putTextChunks(QByteArray& out, const QImage& image)
{
    for (const QString& key : image.textKeys()) {
        const QByteArray keyword = key.toLatin1();
        // Keys that do not survive a round trip through Latin-1 are skipped, since toLatin1 would
        // replace characters.
        if (keyword.isEmpty() || keyword.size() > 79 || keyword.contains('\0') || QString::fromLatin1(keyword) != key)
            continue; // PNG keywords are 1 to 79 Latin-1 characters
        const QString text = image.text(key);
        const QByteArray latin1 = text.toLatin1();
        // tEXt only for a value that is plain Latin-1 without NUL; anything else goes as UTF-8 in
        // iTXt.
        if (QString::fromLatin1(latin1) == text && !latin1.contains('\0')) {
            putChunk(out, "tEXt", keyword + '\0' + latin1);
        } else {
            // keyword, no compression (flag and method), no language tag, no translated keyword
            putChunk(out, "iTXt", keyword + QByteArray(3, '\0') + '\0' + '\0' + text.toUtf8());
        }
    }
}

int piecesFor(const Source& source, int requested)
{
    // An explicit count is honoured but never exceeds the row count, so each piece has at least
    // one row.
    if (requested > 0)
        return std::clamp(requested, 1, std::max(1, source.height));
    // rowBytes is still width*4 here: 3840x2160 gives 33,177,600 bytes, 63 half-MiB pieces, then
    // clamped to the core count. hardware_concurrency() answering 0 counts as one core.
    const std::size_t bytes = source.rowBytes * static_cast<std::size_t>(source.height);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<int>(std::clamp<std::size_t>(bytes / kMinimumPieceBytes, 1,
                                                    static_cast<std::size_t>(std::min(cores, source.height))));
}

// Level 0 or 1 maps to FLEVEL 0, levels 2 to 5 to 1, 6 and the default (any negative level) to 2,
// and 7 and up to 3.
std::uint8_t zlibFlags(int level)
{
    // FLEVEL 0..3 as zlib writes it; (0x78 << 8 | flags) is a multiple of 31.
    if (level == 1 || level == 0)
        return 0x01;
    if (level < 6)
        return 0x5e;
    if (level == 6 || level < 0)
        return 0x9c;
    return 0xda;
}

QByteArray encodeRows(const PngRows& rows, const PngEncoder::Options& options, const QImage* textFrom)
{
    // An empty row callable, like a zero size, gives empty bytes.
    if (rows.width <= 0 || rows.height <= 0 || !rows.row)
        return {};
    Source source;
    source.rows = &rows;
    source.width = rows.width;
    source.height = rows.height;
    source.rowBytes = static_cast<std::size_t>(source.width) * 4;
    const int pieceCount = piecesFor(source, options.pieces);
    std::vector<Piece> pieces(static_cast<std::size_t>(pieceCount));
    for (int i = 0; i < pieceCount; ++i) {
        // Done in long long so height*i cannot overflow. Height 10 in 3 pieces gives rows 0-3, 3-6
        // and 6-10, and since pieceCount never exceeds height, no piece is empty.
        pieces[static_cast<std::size_t>(i)].first = static_cast<int>(static_cast<long long>(source.height) * i / pieceCount);
        pieces[static_cast<std::size_t>(i)].end =
            static_cast<int>(static_cast<long long>(source.height) * (i + 1) / pieceCount);
    }
    pieces.back().last = true;

    try {
        // A caller's stated opacity skips the scan.
        if (rows.opaque) {
            source.opaque = *rows.opaque;
        } else {
            std::vector<char> opaque(pieces.size(), 1);
            runSideBySide(pieceCount, [&](int i) {
                const Piece& piece = pieces[static_cast<std::size_t>(i)];
                // Each task makes its own RowReader, so no scratch row is shared between pieces.
                opaque[static_cast<std::size_t>(i)] = RowReader(source).opaque(piece.first, piece.end) ? 1 : 0;
            });
            source.opaque = std::all_of(opaque.begin(), opaque.end(), [](char o) { return o != 0; });
        }
    } catch (const std::bad_alloc&) {
        // A failed scratch allocation gives empty bytes rather than escaping.
        return {};
    }
    // Opaque pixels read the same premultiplied or not, so conversion runs only when some alpha is
    // below 0xff.
    source.unpremultiply = !source.opaque && rows.premultiplied;
    source.channels = source.opaque ? 3 : 4;
    source.rowBytes = static_cast<std::size_t>(source.width) * source.channels;

    // Every task reads the same Source and writes only its own Piece.
    runSideBySide(pieceCount, [&](int i) { encodePiece(source, options, pieces[static_cast<std::size_t>(i)]); });
    // One failed piece fails the whole encoding.
    if (!std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.ok; }))
        return {};

    uLong adler = pieces.front().adler;
    std::size_t deflatedBytes = 0;
    for (std::size_t i = 1; i < pieces.size(); ++i)
        adler = adler32_combine(adler, pieces[i].adler, static_cast<z_off_t>(pieces[i].length));
    for (const Piece& piece : pieces)
        deflatedBytes += piece.deflated.size();

    QByteArray out;
    // 12 bytes a chunk for length, type and CRC, and room for the chunks before the image data.
    out.reserve(static_cast<qsizetype>(deflatedBytes + 1024 + pieces.size() * 12));
    out.append("\x89PNG\r\n\x1a\n", 8);

    QByteArray header = be32(static_cast<std::uint32_t>(source.width)) + be32(static_cast<std::uint32_t>(source.height));
    header.append(char(8));                           // bit depth
    header.append(char(source.opaque ? 2 : 6));       // colour type: RGB or RGBA
    header.append(QByteArray(3, '\0'));               // deflate, adaptive filtering, no interlace
    putChunk(out, "IHDR", header);
    if (options.dotsPerMeter > 0) {
        QByteArray phys = be32(static_cast<std::uint32_t>(options.dotsPerMeter)) +
                          be32(static_cast<std::uint32_t>(options.dotsPerMeter));
        phys.append(char(1)); // the unit is the metre
        putChunk(out, "pHYs", phys);
    }
    if (textFrom != nullptr)
        putTextChunks(out, *textFrom);

    const std::uint8_t zlibHeader[2] = {0x78, zlibFlags(options.level)};
    const std::uint8_t adlerBytes[4] = {static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                                        static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        const bool first = i == 0;
        // The first IDAT also carries the 2-byte zlib header and the last the 4-byte adler
        // trailer; with a single piece, one chunk carries both.
        const std::size_t length = piece.deflated.size() + (first ? 2 : 0) + (piece.last ? 4 : 0);
        put32(out, static_cast<std::uint32_t>(length));
        out.append("IDAT", 4);
        uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>("IDAT"), 4);
        if (first) {
            out.append(reinterpret_cast<const char*>(zlibHeader), 2);
            crc = crc32_z(crc, zlibHeader, 2);
        }
        out.append(reinterpret_cast<const char*>(piece.deflated.data()), static_cast<qsizetype>(piece.deflated.size()));
        // Extends the running CRC by the piece's precomputed CRC instead of rereading its bytes.
        crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.deflated.size()));
        if (piece.last) {
            out.append(reinterpret_cast<const char*>(adlerBytes), 4);
            crc = crc32_z(crc, adlerBytes, 4);
        }
        put32(out, static_cast<std::uint32_t>(crc));
    }
    putChunk(out, "IEND", {});
    return out;
}

} // namespace

QByteArray PngEncoder::encode(const QImage& input, const Options& options)
{
    if (input.isNull())
        return {};
    QImage converted;
    const QImage* image = &input;
    // Only these 32-bit layouts are read directly as QRgb scanlines; others are converted, keeping
    // alpha when the input has it.
    switch (input.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        break;
    default:
        converted = input.convertToFormat(input.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        if (converted.isNull())
            return {};
        image = &converted;
        break;
    }
    PngRows rows;
    rows.width = image->width();
    rows.height = image->height();
    // Without an alpha channel the image is opaque with no scan; otherwise opacity is left for
    // encodeRows to find.
    if (!image->hasAlphaChannel())
        rows.opaque = true;
    rows.premultiplied = image->format() == QImage::Format_ARGB32_Premultiplied;
    // The scratch row is ignored: each scanline is returned in place, from the converted copy when
    // there is one.
    rows.row = [image](int y, QRgb*) { return reinterpret_cast<const QRgb*>(image->constScanLine(y)); };
    // Text chunks are taken from the caller's image itself.
    return encodeRows(rows, options, &input);
}

// Rows given directly carry no text chunks.
QByteArray PngEncoder::encode(const PngRows& rows, const Options& options) { return encodeRows(rows, options, nullptr); }

std::shared_ptr<PngEncoding> PngEncoding::start(QImage image)
{
    // The task holds a shared_ptr to the encoding, so it lives until finish() has run even if the
    // caller drops its own.
    auto encoding = std::make_shared<PngEncoding>();
    encoding->picture_ = std::move(image);
    encoding->encoding_.async(os::DispatchQueue::global(),
                              [encoding] { encoding->finish(pngData(encoding->picture_)); });
    return encoding;
}

const QByteArray& PngEncoding::wait()
{
    encoding_.wait();
    return bytes_; // written before the group emptied, never again
}

void PngEncoding::notify(os::DispatchQueue& queue, std::function<void(const QByteArray&)> done)
{
    {
        std::lock_guard lock(mutex_);
        // done_ is checked under the same lock under which finish() sets it and takes the list. A
        // waiter is therefore either queued before finish() takes it or sees done_ and is
        // dispatched here, and none is missed or run twice.
        if (!done_) {
            waiting_.emplace_back(&queue, std::move(done));
            return;
        }
    }
    // The bytes never change once written: they are read without the lock.
    queue.async([self = shared_from_this(), done = std::move(done)] { done(self->bytes_); });
}

void PngEncoding::finish(QByteArray bytes)
{
    std::vector<std::pair<os::DispatchQueue*, std::function<void(const QByteArray&)>>> waiting;
    {
        std::lock_guard lock(mutex_);
        bytes_ = std::move(bytes);
        done_ = true;
        // The waiters are taken under the lock and dispatched after it is released, so
        // queue->async is never called with the lock held.
        waiting.swap(waiting_);
    }
    for (auto& [queue, done] : waiting)
        queue->async([self = shared_from_this(), done = std::move(done)] { done(self->bytes_); });
}

} // namespace os::desktop
