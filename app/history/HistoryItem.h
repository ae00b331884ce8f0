#pragma once

#include <string>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QString>

// One remembered upload: the upload's id as the service gives it, the name the
// Uploads menu shows, the link opened or copied from there, and PNG bytes of
// a 126 x 126 preview (empty when the picture could not be read).
struct HistoryItem {
    static constexpr int kPreviewSide = 126;
    // How many uploads the history keeps, and the menu shows.
    static constexpr int kLimit = 20;

    std::string itemId;
    std::string name;
    std::string path;
    QByteArray preview;

    // The picture of an upload: its encoded bytes, or the path of its file.
    struct FilePath {
        std::string path;
    };
    // A preview `previewData` already made (off the main thread), stored as
    // it is.
    struct Preview {
        QByteArray png;
    };
    // Encoded bytes, a file, a picture in memory (never encoded again), or
    // the preview itself.
    using ImageSource = std::variant<QByteArray, FilePath, QImage, Preview>;

    // Remembers one upload in the default store (see HistoryStore) and trims
    // the history to the newest twenty. The same id twice gives two entries.
    // Nothing is reported to the caller: a picture that does not decode gives
    // an entry without preview, and a failing store is logged.
    static void addHistoryItemWithId(const std::string& itemId, const std::string& name, const std::string& path,
                                     const ImageSource& data);

    // The preview bytes `addHistoryItemWithId` stores for `data`; empty when
    // it makes no picture.
    static QByteArray previewData(const ImageSource& data);

    // A new picture of exactly `size` with `image` drawn into it in proportion
    // and centred; a null image when `image` is null.
    static QImage imageByScalingImage(const QImage& image, QSizeF size);
    // Where that drawing lands, in bottom-up coordinates of the target (origin
    // at the bottom left), computed in single precision.
    static QRectF proportionalRect(QSizeF imageSize, QSizeF size);
};
