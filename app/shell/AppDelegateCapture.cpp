// The capture entry: one full-screen editor per screen, and what the editors
// ask of the delegate.
#include <malloc.h>

#include <algorithm>

#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QScreen>

#include "app/editor/EditorStage.h"
#include "app/editor/VLDrawView.h"
#include "app/preferences/Preferences.h"
#include "app/shell/AppDelegate.h"
#include "os/base/Date.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/desktop/BundleImage.h"

namespace {

constexpr os::Seconds kActivationDelay{0.1};
// After start-up, once the tray icon is up: the first capture's preparation.
constexpr os::Seconds kPreparationDelay{0.2};
constexpr QPointF kAimHotSpot{10.5, 10.5};

class DelegateNotice final : public VLNotice {
public:
    explicit DelegateNotice(AppDelegate& delegate) : delegate_(delegate) {}
    void showNotificationTitle(const QString& title, const QString& text, const QUrl& url) override
    {
        delegate_.showNotificationTitle(title.toStdString(), text.toStdString(), url.toString().toStdString());
    }

private:
    AppDelegate& delegate_;
};

} // namespace

void AppDelegate::newScreenshot(const std::optional<QImage>& image, bool autoUpload, bool openProjects)
{
    // One editor per screen at a time: while a capture is open (being drawn
    // on, or hidden behind its close question or its save panel) a hot key
    // starts none beside it, and brings a shown one back to the front.
    const auto open = [](const QPointer<DrawControllerNew>& editor) { return editor && !editor->isClosed(); };
    if (std::any_of(drawControllers_.begin(), drawControllers_.end(), open)) {
        os::log(kCaptureAlreadyOpenLog);
        for (const QPointer<DrawControllerNew>& editor : drawControllers_)
            if (open(editor) && editor->window()->isVisible())
                editor->window()->raise();
        return;
    }
    savedApplicationName_ = currentApplicationName_;
    // Editors of an earlier capture that have closed but are not yet deleted
    // leave the list, but they may still call back into the delegate until
    // they go: they stay in its care.
    std::erase_if(earlierEditors_, [](const QPointer<DrawControllerNew>& editor) { return editor.isNull(); });
    for (const QPointer<DrawControllerNew>& editor : drawControllers_)
        if (editor)
            earlierEditors_.push_back(editor);
    drawControllers_.clear();
    if (!editorNotice_)
        editorNotice_ = std::make_unique<DelegateNotice>(*this);
    QScreen* primary = QGuiApplication::primaryScreen();
    const QList<QScreen*> screens = QGuiApplication::screens();
    // Each screen's picture is asked for, and its window taken on by the
    // window manager, while the editors are built.
    for (QScreen* screen : screens)
        EditorStage::openAhead(*screen);
    for (QScreen* screen : screens) {
        // Deletes itself when it closes ("drawingClose"); the list holds it weakly.
        auto* editor = new DrawControllerNew(*this, screen, autoUpload, openProjects);
        editor->drawView()->setNotice(editorNotice_.get());
        editor->enterFullScreenMode();
        if (image && screen == primary)
            editor->setImageToShow(*image);
        drawControllers_.emplace_back(editor);
    }
    std::vector<QPointer<DrawControllerNew>> editors = drawControllers_;
    os::DispatchQueue::main().after(kActivationDelay, [editors = std::move(editors), primary] {
        DrawControllerNew* front = nullptr;
        for (const QPointer<DrawControllerNew>& editor : editors) {
            if (!editor)
                continue;
            // Each screen's crosshair at that screen's scale.
            const QScreen* screen = editor->screenToShow() != nullptr ? editor->screenToShow() : primary;
            const qreal scale = screen != nullptr ? screen->devicePixelRatio() : 1.0;
            editor->drawView()->setCursor(
                os::desktop::cursorFromImage(os::desktop::imageNamed(kAimImage), kAimHotSpot, scale));
            if (front == nullptr || editor->screenToShow() == primary)
                front = editor;
        }
        if (front != nullptr) {
            front->window()->raise();
            front->activateWindow();
        }
    });
}

void AppDelegate::prepareFirstScreenshot()
{
    os::DispatchQueue::main().after(kPreparationDelay, [] {
        DrawControllerNew::prepareForFirstCapture();
        // What start-up and the preparation freed goes back to the system
        // once the editor they built is gone.
        os::DispatchQueue::main().after(kPreparationDelay, [] { ::malloc_trim(0); });
    });
}

void AppDelegate::exitAllWindowToFullscreen()
{
    for (const QPointer<DrawControllerNew>& editor : drawControllers_)
        if (editor)
            editor->exitFullScreenModeWithDock();
}

void AppDelegate::enterAllWindowToFullscreen()
{
    for (const QPointer<DrawControllerNew>& editor : drawControllers_)
        if (editor)
            editor->enterFullScreenMode();
}

void AppDelegate::onSelectedAreaShortcut()
{
    newScreenshot(std::nullopt, false, false);
}

void AppDelegate::onSelectedAreaOpenShortcut()
{
    if (!Preferences::token())
        return;
    os::log(kSelectedAreaOpenLog);
    newScreenshot(std::nullopt, false, true);
}
