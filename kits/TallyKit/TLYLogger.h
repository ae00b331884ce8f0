#pragma once

#include <atomic>
#include <string_view>

// The analytics kit's debug log: lines prefixed "[Tally] " (or
// "[Tally:<label>] "), written only while debugMode is on. The kit's warnings
// about attributes go to os::log() directly and always.
class TLYLogger {
public:
    static TLYLogger& sharedLogger();

    bool debugMode() const { return debugMode_.load(std::memory_order_relaxed); }
    void setDebugMode(bool debugMode) { debugMode_.store(debugMode, std::memory_order_relaxed); }

    // "[Tally] <message>".
    void log(std::string_view message) const;
    // "[Tally:<label>] <message>".
    void logWithLabel(std::string_view label, std::string_view message) const;

private:
    void internalLog(std::string_view line) const;

    std::atomic<bool> debugMode_{false};
};
