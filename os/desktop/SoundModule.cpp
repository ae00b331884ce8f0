// The sound module (see SoundModule.h): one QMediaPlayer, reused. Built as a
// module of its own that links Qt Multimedia; the application never does.

#include "os/desktop/SoundModule.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QMediaPlayer>
#include <QPointer>
#include <QUrl>

namespace {

// Made on first use, on the main thread, and parented to the application, so
// it goes with it (never after it). The module is never unloaded.
QPointer<QMediaPlayer> player;

void play(const char* path, KestrinSoundReport report)
{
    if (player.isNull()) {
        auto* media = new QMediaPlayer(QCoreApplication::instance());
        auto* output = new QAudioOutput(media);
        media->setAudioOutput(output);
        QObject::connect(media, &QMediaPlayer::errorOccurred, media,
                         [report](QMediaPlayer::Error, const QString& message) {
                             report(message.toUtf8().constData());
                         });
        player = media;
    }
    const QUrl source = QUrl::fromLocalFile(QString::fromUtf8(path));
    player->stop();
    if (player->source() != source)
        player->setSource(source);
    player->play();
}

constexpr KestrinSoundModule kModule{os::desktop::kSoundModuleVersion, &play};

} // namespace

extern "C" __attribute__((visibility("default"))) const KestrinSoundModule* kestrin_sound_module()
{
    return &kModule;
}
