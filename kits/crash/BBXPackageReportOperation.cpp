/*
 * Packs one report directory into a multipart MIME file in the prepared directory. main first
 * writes the API key and the report identifier as fields, then each record file, gzip-compressed
 * where possible, into a hidden temporary file. The temporary file is renamed to its final name
 * only when encoding finished, at least one file went in, and the operation was not cancelled.
 * encodeFile decides for each file whether it is added, and whether compressed or plain.
 * finalPath_ is set only on success, so a caller reads it after main to learn whether a package
 * exists and where.
 */
#include "kits/crash/BBXPackageReportOperation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kits/crash/BBXFileManager.h"
#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/platform/network/TRSMultipartMimeStreamEncoder.h"
#include "kits/platform/network/TRSOutputStream.h"
#include "os/base/Files.h"
#include "os/base/Gzip.h"

BBXPackageReportOperation::BBXPackageReportOperation(std::shared_ptr<BBXInternalReport> report,
                                                     BBXFileManager* fileManager)
    : report_(std::move(report)), fileManager_(fileManager)
{
}

std::string BBXPackageReportOperation::reportPath() const { return report_->path(); }

std::string BBXPackageReportOperation::destinationDirectory() const { return fileManager_->preparedPath(); }

std::string BBXPackageReportOperation::packagedPathWithName(const std::string& name) const
{
    // The package is named after the MIME boundary; for example, boundary B gives
    // "<prepared>/B.<extension>".
    return destinationDirectory() + "/" + name + "." + kPackageExtension;
}

bool BBXPackageReportOperation::encodeFile(TRSMultipartMimeStreamEncoder& encoder, const std::string& path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    // A symbolic link, a FIFO or a file in a linked folder is never read: it
    // is logged and left as it is.
    os::Result<int> opened = os::files::openWithoutLinks(path, O_RDONLY);
    if (!opened) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: unable to read data for compression: %s (%s)\n",
                name.c_str(), opened.error().localizedDescription().c_str());
        return false;
    }
    struct stat status {};
    // The descriptor is closed right after fstat because it is used only for the file's type and
    // size; compression opens the file again by path.
    const bool described = ::fstat(*opened, &status) == 0;
    ::close(*opened);
    // Empty files, and files whose status cannot be read, are skipped.
    if (!described || status.st_size == 0) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: unable to read data for compression: %s\n", name.c_str());
        return false;
    }
    // st_size is positive here after the zero check, so the unsigned cast keeps its value.
    if (static_cast<std::uint64_t>(status.st_size) > kMaximumFileBytes) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: %s holds %s bytes, more than a report may send: not packaged\n",
                name.c_str(), std::to_string(status.st_size).c_str());
        return false;
    }
    // The part always carries the compressed name; the MIME type is what tells a compressed part
    // from a plain one.
    const std::string compressedName = name + "." + kCompressedExtension;
    const std::string compressedPath = path + "." + kCompressedExtension;
    // Streamed both ways: the record into its compressed copy, the copy into
    // the package.
    os::Result<void> compressed = os::gzip::compressFile(path, compressedPath);
    if (compressed)
        return encoder.addFile(compressedPath, compressedName, std::string(kCompressedMimeType), name);
    BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: compression failed for %s: %s\n", name.c_str(),
            compressed.error().localizedDescription().c_str());
    // What a failed compression left is no gzip file; what stood there and
    // was not ours to write (a link, a FIFO) stays.
    struct stat left {};
    if (::lstat(compressedPath.c_str(), &left) == 0 && S_ISREG(left.st_mode))
        std::remove(compressedPath.c_str());
    // Falls back to the uncompressed record under the compressed name with the plain type, so a
    // failed compression still sends the data.
    return encoder.addFile(path, compressedName, std::string(kPlainMimeType), name);
}

void BBXPackageReportOperation::main()
{
    // Reset first so that a failing rerun leaves no stale path from an earlier run.
    finalPath_.reset();
    const std::string boundary = TRSMultipartMimeStreamEncoder::generateBoundary();
    const std::string packagePath = packagedPathWithName(boundary);
    // The dot prefix hides the file while it is written. Both names share the boundary, so the
    // rename only drops the dot.
    const std::string temporaryPath = destinationDirectory() + "/." + boundary + "." + kPackageExtension;
    auto stream = std::make_shared<TRSFileOutputStream>(temporaryPath);
    TRSMultipartMimeStreamEncoder encoder(stream, boundary);
    std::size_t filesAdded = 0;
    const bool encoded = encoder.encode([this, &filesAdded](TRSMultipartMimeStreamEncoder& parts) {
        if (std::optional<std::string> key = report_->APIKey())
            parts.addValue(os::Value(*key), kAPIKeyField);
        if (!report_->identifier().empty())
            parts.addValue(os::Value(report_->identifier()), kReportIdField);
        fileManager_->enumerateFilesInDirectory(reportPath(), [&](const std::string& path, const std::string& extension) {
            // Cancellation skips the remaining files without stopping the enumeration. Compressed
            // copies left by earlier runs are skipped so they are not packaged a second time.
            if (isCancelled() || extension == kCompressedExtension)
                return;
            if (encodeFile(parts, path))
                ++filesAdded;
        });
    });
    // A directory that is gone (another road took it) or holds nothing to
    // read is no report: a package of fields alone would say nothing.
    if (encoded && filesAdded == 0) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: no record to package for %s\n",
                report_->identifier().c_str());
        std::remove(temporaryPath.c_str());
        return;
    }
    // Runs after the empty case, so a cancelled run that added nothing logs the no-record error
    // instead.
    if (isCancelled() || !encoded) {
        if (!encoded)
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: the package of %s was not written whole\n",
                    report_->identifier().c_str());
        std::remove(temporaryPath.c_str());
        return;
    }
    // The rename stays within one directory, so it replaces atomically and the prepared directory
    // never shows a partial package.
    if (std::rename(temporaryPath.c_str(), packagePath.c_str()) != 0) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: unable to move the package into place: %s\n",
                std::strerror(errno));
        std::remove(temporaryPath.c_str());
        return;
    }
    finalPath_ = packagePath;
}
