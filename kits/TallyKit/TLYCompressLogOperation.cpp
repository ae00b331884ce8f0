/*
 * Compresses one event log into a gzip file beside it, as a file operation. perform() first checks
 * that the log is a plain file. An existing regular file at the target counts as work already
 * done. Otherwise the log is streamed through os::gzip, and any partial output is deleted on
 * failure. The boolean result becomes succeeded() for the finish handler.
 */
#include "kits/TallyKit/TLYCompressLogOperation.h"

#include <sys/stat.h>

#include "kits/TallyKit/TLYLogger.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Gzip.h"
#include "os/base/Log.h"

std::filesystem::path TLYCompressLogOperation::compressedURLForUncompressedURL(const std::filesystem::path& url)
{
    // Only the last extension is swapped: "A.log" gives "A.gz".
    return std::filesystem::path(url).replace_extension("gz");
}

bool TLYCompressLogOperation::perform()
{
    TLYLogger& logger = TLYLogger::sharedLogger();
    if (!os::files::exists(uncompressedLogURL_) || os::files::isDirectory(uncompressedLogURL_)) {
        logger.log(os::format("Error: attempting to compress nonexistent file: %@", uncompressedLogURL_.string()));
        return false;
    }
    // lstat does not follow links, so a link at the target is reported as a link, not as the file
    // it points to.
    if (struct stat status {}; ::lstat(compressedLogURL_.c_str(), &status) == 0) {
        if (S_ISREG(status.st_mode))
            return true;
        // A link or anything else in its place is left alone, and so is the log.
        logger.log(os::format("Failed to compress file at %@", uncompressedLogURL_.string()));
        os::log("[Tally] " + compressedLogURL_.string() + " is no regular file; left alone");
        return false;
    }
    // Streamed: a log of any size costs a small buffer.
    os::Result<void> written = os::gzip::compressFile(uncompressedLogURL_, compressedLogURL_);
    if (written)
        return true;
    logger.log(os::format("Failed to compress file at %@", uncompressedLogURL_.string()));
    logger.log(written.error().localizedDescription());
    (void)os::files::removeRecursively(compressedLogURL_);
    return false;
}
