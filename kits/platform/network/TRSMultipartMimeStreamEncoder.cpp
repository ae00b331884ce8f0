/*
 * Writes a multipart/form-data body straight to an output stream. beginEncoding opens the stream
 * and writes the version line, each add method appends one part that opens with "--" and the
 * boundary, and endEncoding writes the closing boundary and closes the stream. Every write goes
 * through writeData, which adds the bytes of each region written in full to length_ and sets
 * failed_ on a short or failed write. failed_ stays set until the next beginEncoding. Names are
 * checked for quotation marks and line breaks before they reach a header, and a rejected part
 * writes nothing.
 */
#include "kits/platform/network/TRSMultipartMimeStreamEncoder.h"

#include "kits/platform/TRSEncoding.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kMimeVersionLine = "MIME-Version: 1.0\r\n";
// The %@ slots take the boundary, then the field name, and for a file the file name, in that
// order. The leading "--" before the boundary marks the start of a part.
constexpr const char* kFieldDisposition = "--%@\r\nContent-Disposition: form-data; name=\"%@\"\r\n";
constexpr const char* kFileDisposition = "--%@\r\nContent-Disposition: form-data; name=\"%@\"; filename=\"%@\"\r\n";
constexpr const char* kTextContentType = "Content-Type: text/plain\r\n\r\n";
constexpr const char* kFileContentType = "Content-Type: %@\r\n";
constexpr const char* kBinaryTransferEncoding = "Content-Transfer-Encoding: binary\r\n\r\n";
constexpr const char* kOctetStreamContentType = "Content-Type: application/octet-stream\r\n\r\n";
constexpr const char* kValueLine = "%@\r\n";
constexpr const char* kLineEnd = "\r\n";
constexpr const char* kClosingBoundary = "--%@--\r\n";
constexpr const char* kContentTypeValue = "multipart/form-data; boundary=%@";
constexpr const char* kContentLengthValue = "%lu";

constexpr const char* kWriteDataFailedMessage = "[Trestle] Failed to write data to stream";
constexpr const char* kWriteBytesFailedMessage = "[Trestle] Failed to write bytes to stream";
constexpr const char* kInvalidFieldMessage = "[Trestle] name (%@) or value (%@) is invalid";
constexpr const char* kZeroLengthFileMessage = "[Trestle] Unable to MIME encode data with zero length (%@)";
constexpr const char* kInvalidFileMessage = "[Trestle] name (%@) or fieldname (%@) is invalid";
constexpr const char* kUnreadableFileMessage = "[Trestle] Unable to read file %@ for MIME encoding: %@";
constexpr const char* kOpenFailedMessage = "[Trestle] Unable to open stream for MIME encoding";
constexpr const char* kCloseFailedMessage = "[Trestle] Unable to close stream after MIME encoding";

// A quotation mark, CR or LF would end the quoted name or the header line
// early and let the rest of the name pose as headers or parts of its own.
bool isSafeQuotedName(std::string_view text)
{
    return text.find_first_of("\"\r\n") == std::string_view::npos;
}

// The MIME type stands unquoted, where quotation marks are its own
// parameters' ("text/plain; charset=\"utf-8\""); only a line break harms.
bool isSafeHeaderValue(std::string_view text)
{
    return text.find_first_of("\r\n") == std::string_view::npos;
}

// Views the text's bytes without copying. writeString consumes the span at once, so a temporary
// string from os::format is still alive while it is written.
std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

std::string TRSMultipartMimeStreamEncoder::generateBoundary()
{
    return TRSCreateUUIDString();
}

std::string TRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(std::string_view boundary)
{
    // For example, boundary "ABC" gives "multipart/form-data; boundary=ABC".
    return os::format(kContentTypeValue, std::string(boundary));
}

TRSMultipartMimeStreamEncoder TRSMultipartMimeStreamEncoder::encoderWithStream(std::shared_ptr<TRSOutputStream> stream,
                                                                               std::optional<std::string> boundary)
{
    return TRSMultipartMimeStreamEncoder(std::move(stream), std::move(boundary));
}

TRSMultipartMimeStreamEncoder::TRSMultipartMimeStreamEncoder(std::shared_ptr<TRSOutputStream> stream,
                                                             std::optional<std::string> boundary)
    : outputStream_(std::move(stream)), boundary_(boundary ? std::move(*boundary) : generateBoundary())
{
}

bool TRSMultipartMimeStreamEncoder::encode(const EncodeBlock& block)
{
    // endEncoding runs even with no block, so the stream is always closed and the body still holds
    // the version line and the closing boundary.
    beginEncoding();
    if (block)
        block(*this);
    return endEncoding();
}

void TRSMultipartMimeStreamEncoder::beginEncoding()
{
    // Resetting here lets one encoder encode again, with length_ and failed_ describing only the
    // new body.
    length_ = 0;
    failed_ = false;
    // A failed open is recorded, but writing goes on, so endEncoding still returns false for this
    // body.
    if (!outputStream_->open()) {
        os::log(kOpenFailedMessage);
        failed_ = true;
    }
    writeString(kMimeVersionLine);
}

bool TRSMultipartMimeStreamEncoder::endEncoding()
{
    // The closing boundary is written even after earlier failures. A close error also sets
    // failed_.
    writeString(os::format(kClosingBoundary, boundary_));
    if (!outputStream_->close()) {
        os::log(kCloseFailedMessage);
        failed_ = true;
    }
    return !failed_;
}

void TRSMultipartMimeStreamEncoder::addValue(const os::Value& value, std::string_view fieldName)
{
    // A null value, an empty name, or a name holding a quotation mark, CR or LF is logged and
    // skipped. failed_ is left unset, so the rest of the body stays valid without this field.
    if (value.isNull() || fieldName.empty() || !isSafeQuotedName(fieldName)) {
        os::log(os::format(kInvalidFieldMessage, std::string(fieldName), value.isNull() ? os::Value("(null)") : value));
        return;
    }
    writeString(os::format(kFieldDisposition, boundary_, std::string(fieldName)));
    writeString(kTextContentType);
    writeString(os::format(kValueLine, value.description()));
}

bool TRSMultipartMimeStreamEncoder::writeFileHeader(std::size_t length, std::string_view fileName,
                                                    const std::optional<std::string>& mimeType,
                                                    std::string_view fieldName)
{
    // Length is checked before the names, so an empty file or empty data is rejected with the
    // zero-length message, whatever its names.
    if (length == 0) {
        os::log(os::format(kZeroLengthFileMessage, std::string(fieldName)));
        return false;
    }
    // The MIME type only has to be free of line breaks, because it sits unquoted in its header.
    if (fieldName.empty() || fileName.empty() || !isSafeQuotedName(fieldName) || !isSafeQuotedName(fileName) ||
        (mimeType && !isSafeHeaderValue(*mimeType))) {
        os::log(os::format(kInvalidFileMessage, std::string(fieldName), std::string(fileName)));
        return false;
    }
    writeString(os::format(kFileDisposition, boundary_, std::string(fieldName), std::string(fileName)));
    if (mimeType) {
        writeString(os::format(kFileContentType, *mimeType));
        writeString(kBinaryTransferEncoding);
    } else {
        writeString(kOctetStreamContentType);
    }
    return true;
}

void TRSMultipartMimeStreamEncoder::addFileData(std::span<const std::uint8_t> data, std::string_view fileName,
                                                const std::optional<std::string>& mimeType, std::string_view fieldName)
{
    // The header check decides for the whole part: when it fails, neither the data nor the
    // trailing CRLF is written.
    if (!writeFileHeader(data.size(), fileName, mimeType, fieldName))
        return;
    writeData(data);
    // The CRLF after the data ends the part before the next "--" boundary line.
    writeString(kLineEnd);
}

bool TRSMultipartMimeStreamEncoder::addFile(const std::filesystem::path& file, std::string_view fileName,
                                            const std::optional<std::string>& mimeType, std::string_view fieldName)
{
    // Unlike a rejected name, an unreadable file sets failed_, so encode() and endEncoding()
    // return false.
    auto unreadable = [&](const os::Error& error) {
        os::log(os::format(kUnreadableFileMessage, file.string(), error.localizedDescription()));
        failed_ = true;
        return false;
    };
    os::Result<int> opened = os::files::openWithoutLinks(file, O_RDONLY);
    if (!opened) {
        // The empty span makes writeFileHeader reject the part as zero-length, so nothing is
        // written and that rejection is logged before the open error.
        addFileData({}, fileName, mimeType, fieldName);
        return unreadable(opened.error());
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } source{*opened};
    struct stat status {};
    // fstat runs before any header is written, so a failure here leaves no partial part.
    if (::fstat(source.fd, &status) != 0)
        return unreadable(os::Error::posix(errno, "stat " + file.string()));
    // An empty file is skipped as invalid and returns true: the encoding is not marked failed.
    if (!writeFileHeader(static_cast<std::size_t>(status.st_size), fileName, mimeType, fieldName))
        return true;
    // A piece at a time: a file of any size costs this buffer.
    std::vector<std::uint8_t> piece(64 * 1024);
    // Reads until end of file (got == 0). A read interrupted by a signal (EINTR) is retried.
    for (;;) {
        const ssize_t got = ::read(source.fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return unreadable(os::Error::posix(errno, "read " + file.string()));
        if (got == 0)
            break;
        // Only the bytes read are written. For example, a 70000-byte file goes out as a 65536-byte
        // piece, then a 4464-byte piece.
        writeData(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(got)));
        // failed_ may already be set by an earlier failure, such as a failed open. In that case
        // the loop stops after the first piece.
        if (failed_)
            return true; // the stream refused: logged, and the encoding fails
    }
    writeString(kLineEnd);
    return true;
}

void TRSMultipartMimeStreamEncoder::writeData(std::span<const std::uint8_t> data)
{
    // Each region is written on its own. Setting stop ends the walk at the first region the stream
    // does not take whole, so length_ never counts a partly written region.
    TRSEnumerateDataByteRanges(data, [&](const std::uint8_t* bytes, TRSByteRange range, bool& stop) {
        ssize_t written = outputStream_->write(bytes, range.length);
        // A negative return and a short count are handled the same way; the bytes the stream took
        // in part are not added.
        if (written < 0 || static_cast<std::size_t>(written) != range.length) {
            os::log(kWriteDataFailedMessage);
            failed_ = true;
            stop = true;
            return;
        }
        length_ += range.length;
    });
}

// Does in one write what writeData does per region, and returns whether the stream took every
// byte.
bool TRSMultipartMimeStreamEncoder::writeBytes(const std::uint8_t* bytes, std::size_t length)
{
    ssize_t written = outputStream_->write(bytes, length);
    if (written < 0 || static_cast<std::size_t>(written) != length) {
        os::log(kWriteBytesFailedMessage);
        failed_ = true;
        return false;
    }
    length_ += length;
    return true;
}

std::string TRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const
{
    return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

std::string TRSMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const
{
    // length_ is only the full body size after endEncoding, when it covers the version line, all
    // parts and the closing boundary.
    return os::format(kContentLengthValue, length_);
}

void TRSMultipartMimeStreamEncoder::writeString(std::string_view text)
{
    writeData(bytesOf(text));
}
