#pragma once

#include <filesystem>

#include "kits/TallyKit/TLYFileOperation.h"

// Gzips a rotated event log into "<name>.gz" beside it (zlib, mode "w").
// succeeded() means the log's events are safe in the compressed file, so the
// log may go: either this operation wrote it in full, or it was there
// already (and is left untouched). A compression that fails removes its
// partial output, and the log stays for the next start.
class TLYCompressLogOperation final : public TLYFileOperation {
public:
    TLYCompressLogOperation(std::filesystem::path uncompressedLogURL, std::filesystem::path compressedLogURL)
        : uncompressedLogURL_(std::move(uncompressedLogURL)), compressedLogURL_(std::move(compressedLogURL))
    {
    }

    static std::filesystem::path compressedURLForUncompressedURL(const std::filesystem::path& url);

    const std::filesystem::path& uncompressedLogURL() const { return uncompressedLogURL_; }
    const std::filesystem::path& compressedLogURL() const { return compressedLogURL_; }

protected:
    bool perform() override;

private:
    std::filesystem::path uncompressedLogURL_;
    std::filesystem::path compressedLogURL_;
};
