#pragma once

#include <filesystem>
#include <string>

#include "kits/TallyKit/TLYFileOperation.h"

// Wraps a compressed log in the multipart package that is uploaded: one file
// part named after the compressed log, of type
// "application/vnd.blackbox.mac.events". The package is written as
// "<boundary>.multipartmime.partial" and renamed to "<boundary>.multipartmime"
// only once complete, so a package on disk is always whole. succeeded() means
// the package is in place and the compressed log may go.
//
// A compressed log always gets the same boundary (boundaryForCompressedURL),
// so packaging it again after a kill between the rename and the compressed
// log's deletion writes the same package, not a second one: a package that
// had already left (uploaded, moved away) is replaced, never doubled.
class TLYPackageLogOperation final : public TLYFileOperation {
public:
    static constexpr const char* kMimeType = "application/vnd.blackbox.mac.events";
    static constexpr const char* kPackageExtension = "multipartmime";
    static constexpr const char* kPartialExtension = "partial";

    TLYPackageLogOperation(std::filesystem::path compressedLogURL, std::filesystem::path packagedLogURL,
                           std::string multipartMimeBoundary)
        : compressedLogURL_(std::move(compressedLogURL)),
          packagedLogURL_(std::move(packagedLogURL)),
          multipartMimeBoundary_(std::move(multipartMimeBoundary))
    {
    }

    // A UUID string derived from the compressed log's file name (name-based,
    // SHA-1, version 5 layout).
    static std::string boundaryForCompressedURL(const std::filesystem::path& compressedURL);
    static std::filesystem::path multipartURLForCompressedURL(const std::filesystem::path& compressedURL,
                                                              const std::string& boundary);

    const std::filesystem::path& compressedLogURL() const { return compressedLogURL_; }
    const std::filesystem::path& packagedLogURL() const { return packagedLogURL_; }
    const std::string& multipartMimeBoundary() const { return multipartMimeBoundary_; }

protected:
    bool perform() override;

private:
    std::filesystem::path compressedLogURL_;
    std::filesystem::path packagedLogURL_;
    std::string multipartMimeBoundary_;
};
