#include "kits/crash/BBXPackageReportOperation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    return destinationDirectory() + "/" + name + "." + kPackageExtension;
}

bool BBXPackageReportOperation::compressData(std::span<const std::uint8_t> data, const std::string& path)
{
    os::Result<os::gzip::Writer> writer = os::gzip::Writer::open(path, "w");
    if (!writer) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: unable to open file for compression %s\n",
                writer.error().description().c_str());
        return false;
    }
    if (data.empty())
        return false;
    if (os::Result<void> written = writer->write(data); !written) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: failed to write compressed bytes %s, %s \n",
                written.error().description().c_str(), std::strerror(errno));
        return false;
    }
    // The close writes the last block and the trailer: a full disk shows
    // here, and a file cut before its trailer is no gzip file.
    if (os::Result<void> closed = writer->close(); !closed) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: failed to close compressed file %s\n",
                closed.error().description().c_str());
        return false;
    }
    return true;
}

void BBXPackageReportOperation::encode(TRSMultipartMimeStreamEncoder& encoder, std::span<const std::uint8_t> data,
                                       const std::string& path)
{
    if (path.empty()) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: path is invalid\n");
        return;
    }
    const std::string name = std::filesystem::path(path).filename().string();
    const std::string compressedName = name + "." + kCompressedExtension;
    const std::string compressedPath = path + "." + kCompressedExtension;
    if (compressData(data, compressedPath)) {
        encoder.addFile(compressedPath, compressedName, std::string(kCompressedMimeType), name);
        return;
    }
    BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: compression failed for %s\n", name.c_str());
    // What a failed compression left is no gzip file.
    std::remove(compressedPath.c_str());
    encoder.addFileData(data, compressedName, std::string(kPlainMimeType), name);
}

void BBXPackageReportOperation::main()
{
    finalPath_.reset();
    const std::string boundary = TRSMultipartMimeStreamEncoder::generateBoundary();
    const std::string packagePath = packagedPathWithName(boundary);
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
            if (isCancelled() || extension == kCompressedExtension)
                return;
            const std::string name = std::filesystem::path(path).filename().string();
            os::Result<os::Value::Data> data = os::files::readFile(path);
            if (!data || data->empty()) {
                BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: unable to read data for compression: %s\n",
                        name.c_str());
                return;
            }
            encode(parts, *data, path);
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
    if (isCancelled() || !encoded) {
        if (!encoded)
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: the package of %s was not written whole\n",
                    report_->identifier().c_str());
        std::remove(temporaryPath.c_str());
        return;
    }
    if (std::rename(temporaryPath.c_str(), packagePath.c_str()) != 0) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: unable to move the package into place: %s\n",
                std::strerror(errno));
        std::remove(temporaryPath.c_str());
        return;
    }
    finalPath_ = packagePath;
}
