#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace os::desktop {

// Our NSSound: plays the main bundle's short interface sounds.
class SoundPlayer {
public:
    virtual ~SoundPlayer();

    // Starts `resourceName` ("Click.mp3": the file sounds/Click.mp3 of the main
    // bundle) and returns at once; a sound still playing is cut off. A missing
    // file, an unplayable one or a machine without audio output is logged and
    // otherwise ignored.
    virtual void play(std::string_view resourceName) = 0;

    // The player over Qt Multimedia (one media player, reused), unless a
    // replacement has been set. Qt Multimedia lives in the sound module
    // (SoundModule.h), loaded at the first sound that is found.
    static SoundPlayer& shared();
    // A player over the sound module at `module`: one that cannot be loaded
    // is logged once ("sounds unavailable: ..."), and the sounds after it are
    // dropped.
    static std::unique_ptr<SoundPlayer> overModule(std::filesystem::path module);
    // Makes `replacement` the shared player until it is set back; null
    // restores Qt's. Returns the previous replacement.
    static SoundPlayer* setShared(SoundPlayer* replacement);
};

// Records the names played, for tests.
class RecordingSoundPlayer : public SoundPlayer {
public:
    void play(std::string_view resourceName) override { played_.emplace_back(resourceName); }
    const std::vector<std::string>& played() const { return played_; }

private:
    std::vector<std::string> played_;
};

} // namespace os::desktop
