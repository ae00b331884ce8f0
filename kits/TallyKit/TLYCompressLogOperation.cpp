#include "kits/TallyKit/TLYCompressLogOperation.h"

#include "kits/TallyKit/TLYLogger.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Gzip.h"

std::filesystem::path TLYCompressLogOperation::compressedURLForUncompressedURL(const std::filesystem::path& url)
{
    return std::filesystem::path(url).replace_extension("gz");
}

bool TLYCompressLogOperation::perform()
{
    TLYLogger& logger = TLYLogger::sharedLogger();
    if (!os::files::exists(uncompressedLogURL_) || os::files::isDirectory(uncompressedLogURL_)) {
        logger.log(os::format("Error: attempting to compress nonexistent file: %@", uncompressedLogURL_.string()));
        return false;
    }
    if (os::files::exists(compressedLogURL_))
        return true;
    os::Result<os::Value::Data> log = os::files::readFile(uncompressedLogURL_);
    os::Result<void> written = log ? os::gzip::writeFile(compressedLogURL_, log.value())
                                   : os::Result<void>(log.error());
    if (written)
        return true;
    logger.log(os::format("Failed to compress file at %@", uncompressedLogURL_.string()));
    (void)os::files::removeRecursively(compressedLogURL_);
    return false;
}
