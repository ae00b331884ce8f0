/*
 * Builds the upload package for one compressed log. boundaryForCompressedURL derives the multipart
 * boundary from the log's file name. multipartURLForCompressedURL names the package after that
 * boundary, next to the log, so packaging the same log again targets the same path. perform()
 * reads the log and encodes it as one file part in memory. It then writes a partial file and
 * renames it onto the package path, and removes the partial file on any failure.
 */
#include "kits/TallyKit/TLYPackageLogOperation.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "kits/TallyKit/TLYLogger.h"
#include "kits/platform/network/TRSMultipartMimeStreamEncoder.h"
#include "kits/platform/network/TRSOutputStream.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Hash.h"
#include "os/base/UUID.h"

std::string TLYPackageLogOperation::boundaryForCompressedURL(const std::filesystem::path& compressedURL)
{
    // Only the file name is hashed, behind a fixed prefix, so the same log name gives the same
    // boundary in any directory.
    const os::hash::Sha1Digest digest = os::hash::sha1("io.tally.package/" + compressedURL.filename().string());
    os::UUID::Bytes bytes{};
    // The UUID takes the first 16 of the digest's 20 bytes.
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50); // version 5
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return os::UUID(bytes).string();
}

std::filesystem::path TLYPackageLogOperation::multipartURLForCompressedURL(const std::filesystem::path& compressedURL,
                                                                           const std::string& boundary)
{
    // Example: /logs/a.gz with boundary B gives /logs/B.multipartmime.
    return compressedURL.parent_path() / (boundary + "." + kPackageExtension);
}

namespace {

// The whole of `bytes` in a new file (0600), or false.
bool writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    TRSFileOutputStream file(path);
    if (!file.open())
        return false;
    // A short write counts as a failure.
    const bool whole = file.write(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // close() is evaluated before the result is used, so the file is closed even after a short
    // write.
    return file.close() && whole;
}

} // namespace

bool TLYPackageLogOperation::perform()
{
    TLYLogger& logger = TLYLogger::sharedLogger();
    // A missing path or a directory is refused before any file is created.
    if (!os::files::exists(compressedLogURL_) || os::files::isDirectory(compressedLogURL_)) {
        logger.log(os::format("Error: attempting to package nonexistent file: %@", compressedLogURL_.string()));
        return false;
    }
    std::filesystem::path partial = packagedLogURL_;
    // Appends to the whole name rather than replacing the extension, so B.multipartmime becomes
    // B.multipartmime.partial.
    partial += std::string(".") + kPartialExtension;
    // Encoded in memory (a package is a compressed log of a few kilobytes)
    // and written with one call rather than one for every piece of the part.
    auto stream = std::make_shared<TRSMemoryOutputStream>();
    TRSMultipartMimeStreamEncoder encoder = TRSMultipartMimeStreamEncoder::encoderWithStream(stream, multipartMimeBoundary_);
    bool addedPart = false;
    const bool whole = encoder.encode([&](TRSMultipartMimeStreamEncoder& body) {
        os::Result<os::Value::Data> compressed = os::files::readFile(compressedLogURL_, {.followLinks = false});
        // A log that is unreadable, reached through a link, or empty leaves addedPart false, so
        // perform() fails even if the encoder finished.
        if (compressedLogURL_.empty() || !compressed || compressed->empty()) {
            logger.log(os::format("Error packaging: %@ is an invalid path.", compressedLogURL_.string()));
            return;
        }
        const std::string name = compressedLogURL_.filename().string();
        body.addFileData(compressed.value(), name, std::string(kMimeType), name);
        addedPart = true;
    });
    // Under POSIX rename semantics an existing package is replaced in one step, so a reader sees
    // either the old package or the new one, each whole.
    if (addedPart && whole && writeFile(partial, stream->data()) &&
        std::rename(partial.c_str(), packagedLogURL_.c_str()) == 0)
        return true;
    logger.log(os::format("Failed to package %@", compressedLogURL_.string()));
    (void)os::files::removeRecursively(partial);
    return false;
}
