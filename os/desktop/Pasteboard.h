#pragma once

#include <string_view>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>

namespace os::desktop {

// Our NSPasteboard: the system clipboard as the application writes to it.
// clearContents() starts new contents; each write after it adds its types to
// them (a string and URLs may sit side by side), and a write of a type already
// written replaces it. Main thread only, like the clipboard it stands for.
class Pasteboard {
public:
    // The pasteboard type of PNG data and the MIME type it travels as.
    static constexpr const char* kPNGType = "public.png";
    static constexpr const char* kPNGMimeType = "image/png";
    static constexpr const char* kStringMimeType = "text/plain";
    static constexpr const char* kURLsMimeType = "text/uri-list";

    virtual ~Pasteboard();

    virtual void clearContents() = 0;
    // False, writing nothing, when refused: no image, a null image, no clipboard.
    // The X11 clipboard holds one picture, so of several images the first is
    // offered.
    virtual bool writeImages(const std::vector<QImage>& images) = 0;
    // As writeImages with one image whose PNG (as pngData makes it) is made
    // already, off the main thread say: the bytes are offered as they are.
    // False, writing nothing, for a null image or no bytes.
    virtual bool writePNG(const QImage& image, const QByteArray& png) = 0;
    // A picture known by its PNG alone: the bytes are offered as they are,
    // and an application that asks for the picture itself gets it decoded
    // from them then. False, writing nothing, for no bytes.
    virtual bool writePNG(const QByteArray& png) = 0;
    virtual bool writeString(const QString& text) = 0;
    virtual bool writeURLs(const QList<QUrl>& urls) = 0;

    // The bytes of one type of what the pasteboard holds now, whoever wrote
    // it: for "public.png" the PNG data (a picture offered only as an image is
    // encoded as PNG), for a MIME type its data. Empty when it holds none.
    virtual QByteArray dataForType(std::string_view type) = 0;

    // The system's pasteboard over QGuiApplication::clipboard(), unless a
    // replacement has been set.
    static Pasteboard& general();
    // Makes `replacement` (a test's RecordingPasteboard, say) the general
    // pasteboard until it is set back; null restores the system's. Returns the
    // previous replacement.
    static Pasteboard* setGeneral(Pasteboard* replacement);
};

// A pasteboard that records what is done to it, in order, and can be told to
// refuse every write: the general pasteboard of tests.
class RecordingPasteboard : public Pasteboard {
public:
    struct Call {
        enum class Kind { Clear, Images, String, URLs };
        Kind kind;
        std::vector<QImage> images;
        QString string;
        QList<QUrl> urls;
        bool accepted;
    };

    void clearContents() override;
    bool writeImages(const std::vector<QImage>& images) override;
    // Recorded as a write of that one image (for bytes alone, the picture
    // they decode to, premultiplied).
    bool writePNG(const QImage& image, const QByteArray& png) override;
    bool writePNG(const QByteArray& png) override;
    bool writeString(const QString& text) override;
    bool writeURLs(const QList<QUrl>& urls) override;
    // "public.png": the first accepted picture since the last clearContents(),
    // as PNG; strings as "text/plain". Nothing else.
    QByteArray dataForType(std::string_view type) override;

    void setRefusesWrites(bool refuses) { refuses_ = refuses; }
    const std::vector<Call>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }

private:
    bool refuses_ = false;
    std::vector<Call> calls_;
};

} // namespace os::desktop
