#include "os/desktop/SoundPlayer.h"

#include <filesystem>
#include <optional>

#include <QCoreApplication>
#include <QThread>

#include "os/base/Bundle.h"
#include "os/base/Log.h"
#include "os/base/SharedLibrary.h"
#include "os/desktop/SharedService.h"
#include "os/desktop/SoundModule.h"

namespace os::desktop {
namespace {

constexpr const char* kSoundsFolder = "sounds";

// A file name that stays inside the sounds folder.
bool isPlainName(std::string_view name)
{
    if (name.empty() || name.front() == '.')
        return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The installed sound module, beside the running executable's folder.
std::filesystem::path installedSoundModule()
{
    std::error_code ec;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || executable.empty())
        return {};
    return (executable.parent_path().parent_path() / kModuleFolder / kSoundModuleFile).lexically_normal();
}

void reportMediaError(const char* message)
{
    os::log(std::string("sound error: ") + message);
}

// Plays through the sound module (SoundModule.h), loaded at the first sound
// that is found; Qt Multimedia comes with it. A module that cannot be loaded
// is logged once, and the sounds after it are dropped without a word.
class ModuleSoundPlayer final : public SoundPlayer {
public:
    explicit ModuleSoundPlayer(std::filesystem::path module = installedSoundModule()) : module_(std::move(module)) {}

    void play(std::string_view resourceName) override
    {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) {
            os::log("sound \"" + std::string(resourceName) + "\" not played: no application");
            return;
        }
        if (QThread::currentThread() != app->thread()) {
            // The media player lives on the main thread; hand the request over.
            QMetaObject::invokeMethod(app, [this, name = std::string(resourceName)] { play(name); },
                                      Qt::QueuedConnection);
            return;
        }
        if (!isPlainName(resourceName)) {
            os::log("sound name \"" + std::string(resourceName) + "\" refused");
            return;
        }
        const std::filesystem::path path = os::Bundle::main().resourcePath() / kSoundsFolder / resourceName;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            os::log("sound \"" + std::string(resourceName) + "\" not found: " + path.string());
            return;
        }
        if (const KestrinSoundModule* sounds = module())
            sounds->play(path.c_str(), &reportMediaError);
    }

private:
    // Loaded once, on the main thread; null when it could not be.
    const KestrinSoundModule* module()
    {
        if (loaded_)
            return *loaded_;
        loaded_ = nullptr;
        os::Result<os::SharedLibrary> library = os::SharedLibrary::open(module_.string());
        if (!library) {
            os::log("sounds unavailable: " + library.error().localizedDescription());
            return nullptr;
        }
        os::Result<KestrinSoundModuleEntry> entry = library->function<const KestrinSoundModule*()>(kSoundModuleEntry);
        if (!entry) {
            os::log("sounds unavailable: " + entry.error().localizedDescription());
            return nullptr;
        }
        const KestrinSoundModule* table = (*entry)();
        if (table == nullptr || table->version != kSoundModuleVersion) {
            os::log("sounds unavailable: " + module_.string() + " is of another version");
            return nullptr;
        }
        loaded_ = table;
        return table;
    }

    std::filesystem::path module_;
    std::optional<const KestrinSoundModule*> loaded_;
};

} // namespace

SoundPlayer::~SoundPlayer() = default;

SoundPlayer& SoundPlayer::shared() { return SharedService<SoundPlayer>::get<ModuleSoundPlayer>(); }

SoundPlayer* SoundPlayer::setShared(SoundPlayer* replacement) { return SharedService<SoundPlayer>::replace(replacement); }

std::unique_ptr<SoundPlayer> SoundPlayer::overModule(std::filesystem::path module)
{
    return std::make_unique<ModuleSoundPlayer>(std::move(module));
}

} // namespace os::desktop
