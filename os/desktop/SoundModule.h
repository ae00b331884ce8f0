#pragma once

// The sound module: the one piece of the application that uses Qt Multimedia
// (and through it PulseAudio and the audio codecs), built as a module of its
// own (lib/vorlane-kestrin/sound.so beside bin/) that SoundPlayer loads at the
// first sound. The tray application that never plays one maps none of those
// libraries; a press that does pays for loading them once.
//
// The module exports one C function, kKestrinSoundModuleEntry, which returns
// its table; the application checks the version before it calls anything.

extern "C" {

// Told each error of the media player, with Qt's text.
using KestrinSoundReport = void (*)(const char* message);

struct KestrinSoundModule {
    int version;
    // Plays the local file `path` (UTF-8) through the module's one media
    // player, made at the first call; a sound still playing is cut off. The
    // main thread only, with the application object made.
    void (*play)(const char* path, KestrinSoundReport report);
};

using KestrinSoundModuleEntry = const KestrinSoundModule* (*)();

} // extern "C"

namespace os::desktop {

inline constexpr int kSoundModuleVersion = 1;
inline constexpr const char* kSoundModuleEntry = "kestrin_sound_module";
// The folder of the modules loaded when first needed, in the install folder
// beside bin/ and share/, and the sound module's file in it.
inline constexpr const char* kModuleFolder = "lib/vorlane-kestrin";
inline constexpr const char* kSoundModuleFile = "sound.so";

} // namespace os::desktop
