/*
 * Formats and writes the kit's debug lines, checking the debug flag on each call.
 */
#include "kits/TallyKit/TLYLogger.h"

#include <string>

#include "os/base/Log.h"

TLYLogger& TLYLogger::sharedLogger()
{
    // Never destroyed, so late calls from other threads cannot meet a destroyed logger.
    static TLYLogger* shared = new TLYLogger; // used from queues until the process ends
    return *shared;
}

void TLYLogger::log(std::string_view message) const
{
    if (debugMode())
        internalLog("[Tally] " + std::string(message));
}

void TLYLogger::logWithLabel(std::string_view label, std::string_view message) const
{
    if (debugMode())
        internalLog("[Tally:" + std::string(label) + "] " + std::string(message));
}

void TLYLogger::internalLog(std::string_view line) const { os::log(line); }
