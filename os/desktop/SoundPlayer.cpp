#include "os/desktop/SoundPlayer.h"

#include <filesystem>
#include <memory>

#include <QAudioOutput>
#include <QCoreApplication>
#include <QMediaPlayer>
#include <QPointer>
#include <QThread>
#include <QUrl>

#include "os/base/Bundle.h"
#include "os/base/Log.h"
#include "os/desktop/SharedService.h"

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

class QtSoundPlayer final : public SoundPlayer {
public:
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
        QMediaPlayer& media = player();
        const QUrl source = QUrl::fromLocalFile(QString::fromStdString(path.string()));
        media.stop();
        if (media.source() != source)
            media.setSource(source);
        media.play();
    }

private:
    // Made on first use, on the main thread, and parented to the application,
    // so it goes with it (never after it).
    QMediaPlayer& player()
    {
        if (player_.isNull()) {
            auto* media = new QMediaPlayer(QCoreApplication::instance());
            auto* output = new QAudioOutput(media);
            media->setAudioOutput(output);
            QObject::connect(media, &QMediaPlayer::errorOccurred, media,
                             [](QMediaPlayer::Error, const QString& message) {
                                 os::log("sound error: " + message.toStdString());
                             });
            player_ = media;
        }
        return *player_;
    }

    QPointer<QMediaPlayer> player_;
};

} // namespace

SoundPlayer::~SoundPlayer() = default;

SoundPlayer& SoundPlayer::shared() { return SharedService<SoundPlayer>::get<QtSoundPlayer>(); }

SoundPlayer* SoundPlayer::setShared(SoundPlayer* replacement) { return SharedService<SoundPlayer>::replace(replacement); }

} // namespace os::desktop
