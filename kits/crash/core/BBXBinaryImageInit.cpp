#include <cstring>
#include <string>

#include <unistd.h>

#include "kits/crash/core/BBXBinaryImage.h"
#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "os/process/LoadedImages.h"

namespace {

constexpr const char* kOwnExecutableLink = "/proc/self/exe";

// The loader names the executable only by "/proc/self/exe", whose last
// component would make every report call it "exe": the file it links to.
std::string executablePath()
{
    char buffer[4096];
    const ssize_t length = ::readlink(kOwnExecutableLink, buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return kOwnExecutableLink;
    return std::string(buffer, static_cast<std::size_t>(length));
}

} // namespace

// The start-up half of the image table: dl_iterate_phdr takes the loader's
// lock, so it runs on the binary-images queue, never on the crash path.
void BBXBinaryImageInit()
{
    BBXWritableContext* context = gBBXWritableContext;
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    if (!BBXIsValidPointer(context) || !BBXIsValidPointer(readOnly))
        return;
    BBXFileClose(&context->binaryImageFile);
    for (BBXBinaryImageTableEntry& entry : context->binaryImages) {
        entry.size.store(0);
        entry.base.store(0);
        entry.ehFrame.store(0);
        entry.unwindInfo.store(0);
        entry.crashInfo.store(0);
    }
    std::memset(context->binaryImageUUIDs, 0, sizeof context->binaryImageUUIDs);
    os::DispatchQueue* queue = BBXBinaryImagesQueue();
    auto record = [context, readOnly, executable = executablePath()] {
        if (!BBXUnlinkIfExists(readOnly->binaryImagePath))
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to reset the binary image log file %s\n",
                    BBXErrorText(errno));
        if (!BBXFileInitWithPath(&context->binaryImageFile, readOnly->binaryImagePath, false))
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Unable to open the binary image log file during init\n");
        os::process::forEachLoadedImage([context, &executable](const os::process::LoadedImage& image) {
            os::process::ImageFacts facts;
            if (!os::process::imageFacts(image.image, &facts))
                return true;
            const char* path = image.path[0] == '\0' || std::strcmp(image.path, kOwnExecutableLink) == 0
                                   ? executable.c_str()
                                   : image.path;
            if (BBXBinaryImageStoreNode(facts, true) >= 0)
                BBXBinaryImageRecordSlice(&context->binaryImageFile, path, facts, true);
            return true;
        });
        BBXFileClose(&context->binaryImageFile);
    };
    // Waited for, so the table is complete when initialisation ends.
    if (queue)
        queue->sync(record);
    else
        record();
}
