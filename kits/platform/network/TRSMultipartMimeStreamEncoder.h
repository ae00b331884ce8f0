#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kits/platform/network/TRSOutputStream.h"
#include "os/base/Value.h"

// Writes a multipart/form-data body to an output stream:
//
//     MIME-Version: 1.0\r\n
//     --<boundary>\r\n                                  one block per part,
//     Content-Disposition: form-data; name="<field>"\r\n   in the order added
//     Content-Type: text/plain\r\n
//     \r\n
//     <value>\r\n
//     --<boundary>--\r\n
//
// A file part names its file too ("; filename=\"<file>\"") and carries its
// MIME type with "Content-Transfer-Encoding: binary", or
// "application/octet-stream" without that line. The same bytes are a request
// body and, for the crash and analytics packages, a file.
//
// An invalid part is skipped with a log line and the rest is written. A write
// the stream takes only in part is logged and not counted, so length() counts
// the bytes of the regions written in full: the content length of a body in
// memory.
//
// failed() tells a body that is not what was asked for: the stream could not
// be opened, took a write only in part or reported an error when closed, or a
// file to add could not be read. encode() and endEncoding() answer !failed().
// (A part skipped as invalid is no failure: the body holds what it should.)
class TRSMultipartMimeStreamEncoder {
public:
    using EncodeBlock = std::function<void(TRSMultipartMimeStreamEncoder& encoder)>;

    // A new UUID string, 36 upper-case characters with dashes.
    static std::string generateBoundary();
    static std::string contentTypeHTTPHeaderValueWithBoundary(std::string_view boundary);

    // No boundary: one is generated.
    static TRSMultipartMimeStreamEncoder encoderWithStream(std::shared_ptr<TRSOutputStream> stream,
                                                           std::optional<std::string> boundary = std::nullopt);
    TRSMultipartMimeStreamEncoder(std::shared_ptr<TRSOutputStream> stream,
                                  std::optional<std::string> boundary = std::nullopt);

    const std::shared_ptr<TRSOutputStream>& outputStream() const { return outputStream_; }
    const std::string& boundary() const { return boundary_; }
    std::uint64_t length() const { return length_; }
    // Since beginEncoding(); see above.
    bool failed() const { return failed_; }

    // beginEncoding(), the block (which adds the parts), endEncoding().
    bool encode(const EncodeBlock& block);
    // Resets length() and failed(), opens the stream and writes the MIME
    // version line.
    void beginEncoding();
    // Writes the closing boundary and closes the stream; false when anything
    // since beginEncoding() failed.
    bool endEncoding();

    // A form field; the value is written as its description in UTF-8.
    void addValue(const os::Value& value, std::string_view fieldName);
    // A file part; without a MIME type the part is application/octet-stream.
    void addFileData(std::span<const std::uint8_t> data, std::string_view fileName,
                     const std::optional<std::string>& mimeType, std::string_view fieldName);
    // The file's bytes as addFileData() writes them, read a piece at a time
    // (any size costs a small buffer). The file must be a regular one reached
    // through no symbolic link (os::files::openWithoutLinks); one that cannot
    // be opened writes nothing, is logged and makes the encoding fail (false).
    bool addFile(const std::filesystem::path& file, std::string_view fileName,
                 const std::optional<std::string>& mimeType, std::string_view fieldName);

    // The part's headers for a file of `length` bytes; false (logged, nothing
    // written) for an empty file or a name or type that cannot be carried.
    bool writeFileHeader(std::size_t length, std::string_view fileName, const std::optional<std::string>& mimeType,
                         std::string_view fieldName);
    // Writes the bytes region by region, stopping at the first region the
    // stream does not take in full.
    void writeData(std::span<const std::uint8_t> data);
    // True when the stream took all of them.
    bool writeBytes(const std::uint8_t* bytes, std::size_t length);

    std::string contentTypeHTTPHeaderValue() const;
    std::string contentLengthHTTPHeaderValue() const;

    // Encodes a body in memory with `block` and puts it into `request` with
    // its "Content-Type" and "Content-Length". Any request type with
    // setValue(value, headerField) and setHTTPBody(bytes) will do. False when
    // the encoding failed (a file that could not be read): the request then
    // holds the body without it.
    template <class Request>
    static bool populateRequest(Request& request, const EncodeBlock& block)
    {
        auto stream = std::make_shared<TRSMemoryOutputStream>();
        TRSMultipartMimeStreamEncoder encoder(stream, generateBoundary());
        const bool encoded = encoder.encode(block);
        request.setValue(encoder.contentTypeHTTPHeaderValue(), kContentTypeHeader);
        request.setValue(encoder.contentLengthHTTPHeaderValue(), kContentLengthHeader);
        request.setHTTPBody(stream->takeData());
        return encoded;
    }

    static constexpr const char* kContentTypeHeader = "Content-Type";
    static constexpr const char* kContentLengthHeader = "Content-Length";

private:
    void writeString(std::string_view text);

    std::shared_ptr<TRSOutputStream> outputStream_;
    std::string boundary_;
    std::uint64_t length_ = 0;
    bool failed_ = false;
};
