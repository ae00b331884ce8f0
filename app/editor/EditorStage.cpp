#include "app/editor/EditorStage.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <QBackingStore>
#include <QCoreApplication>
#include <QCloseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "os/desktop/MapExposure.h"
#include "os/desktop/ScreenGrab.h"

namespace {

// The longest a warm-up stays up when no paint ends it.
constexpr std::chrono::milliseconds kWarmUpLimit{500};

// Every stage that lives.
std::vector<EditorStage*>& stages()
{
    static std::vector<EditorStage*> all;
    return all;
}

} // namespace

EditorStage::EditorStage(QScreen& screen, bool kept)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), screen_(&screen), key_(&screen), kept_(kept)
{
    setAttribute(Qt::WA_QuitOnClose, false);
    // The editor covers all of it, so the stage paints no background. It is
    // not marked opaque either: an opaque window's own update is painted in a
    // pass of its own, before its editor's, and the screen's picture would be
    // painted twice.
    setAttribute(Qt::WA_NoSystemBackground, true);
    setScreen(&screen);
    setGeometry(screen.geometry());
    // Each capture maps the window again: painted once for it, not twice.
    winId();
    os::desktop::exposeOnceWhenMapped(*windowHandle());
    stages().push_back(this);
    connect(&screen, &QObject::destroyed, this, [this] { screenRemoved(); });
}

EditorStage::~EditorStage()
{
    // Its editor goes with it: no vacating a stage that is being destroyed.
    if (editor_)
        disconnect(editor_, nullptr, this, nullptr);
    std::erase(stages(), this);
}

EditorStage* EditorStage::vacantStage(QScreen& screen)
{
    EditorStage* kept = nullptr;
    for (EditorStage* stage : stages()) {
        if (stage->key_ != &screen || !stage->screen_)
            continue;
        if (stage->editor_ == nullptr && (stage->openedAhead_ || stage->kept_)) {
            stage->setScreen(&screen);
            stage->setGeometry(screen.geometry());
            return stage;
        }
        if (stage->kept_)
            kept = stage;
    }
    // The first of the screen is kept; one made while the kept one is in use
    // goes with its editor.
    return new EditorStage(screen, kept == nullptr);
}

void EditorStage::openAhead(QScreen& screen)
{
    EditorStage* stage = vacantStage(screen);
    stage->endWarmUp();
    os::desktop::ScreenGrabber::shared().askAhead(screen);
    stage->openedAhead_ = true;
    // Whatever the window manager exposes now waits for present().
    stage->setUpdatesEnabled(false);
    stage->showFullScreen();
    stage->raise();
}

void EditorStage::prepare(QScreen& screen)
{
    EditorStage* stage = vacantStage(screen);
    if (!stage->kept_) {
        // The kept one is in use, so it is ready already.
        delete stage;
        return;
    }
    if (!stage->prepared_)
        stage->warmUp();
}

void EditorStage::warmUp()
{
    prepared_ = true;
    winId();
    QWindow* window = windowHandle();
    QBackingStore* store = backingStore();
    const QImage picture = os::desktop::grabScreen(*screen_);
    if (window == nullptr || store == nullptr || picture.isNull())
        return;
    // The first time a window's backing store is put on the screen, the X
    // server touches each of its pages for the first time: some 50 ms at 4K
    // where page faults are dear. That happens here, once: the backing store
    // is painted with the screen's own picture and shown over the screen for
    // one frame, around the window manager, without taking the focus and
    // letting the mouse through, so that nothing changes to the eye or the
    // hand.
    const QRect all = rect();
    store->resize(all.size());
    store->beginPaint(all);
    if (QPaintDevice* device = store->paintDevice()) {
        QPainter painter(device);
        painter.drawImage(QRectF(all), picture);
    }
    store->endPaint();
    flagsBeforeWarmUp_ = window->flags();
    window->setFlags(flagsBeforeWarmUp_ | Qt::BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                                          Qt::WindowTransparentForInput);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    warmingUp_ = true;
    show();
    // Also where the window system never shows it.
    QTimer::singleShot(kWarmUpLimit, this, [this] { endWarmUp(); });
}

void EditorStage::endWarmUp()
{
    if (!warmingUp_)
        return;
    warmingUp_ = false;
    hide();
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    if (QWindow* window = windowHandle())
        window->setFlags(flagsBeforeWarmUp_);
}

void EditorStage::paintEvent(QPaintEvent* /*event*/)
{
    // Nothing of its own. The warm-up's picture is in the backing store; it
    // goes to the screen once this paint is over, and the window after it.
    if (warmingUp_)
        QMetaObject::invokeMethod(this, [this] { endWarmUp(); }, Qt::QueuedConnection);
}

void EditorStage::hold(QWidget& editor)
{
    editor_ = &editor;
    openedAhead_ = false;
    editor.setGeometry(rect());
    connect(&editor, &QObject::destroyed, this, [this] { vacate(); });
}

void EditorStage::present()
{
    if (!screen_)
        return;
    endWarmUp();
    if (windowHandle() != nullptr)
        windowHandle()->setScreen(screen_);
    setScreen(screen_);
    setGeometry(screen_->geometry());
    if (editor_)
        editor_->show();
    showFullScreen();
    raise();
    setUpdatesEnabled(true);
    // Showing the editor posted an update of each of its views. Taken now,
    // they join this one, so that the first paint covers them all; taken
    // after it, each would repaint the whole screen once more.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
}

void EditorStage::dismiss()
{
    // The window state stays full screen, so that the next present only maps
    // the window again.
    hide();
}

void EditorStage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (editor_)
        editor_->setGeometry(rect());
}

void EditorStage::closeEvent(QCloseEvent* event)
{
    // The window manager's close button or key: the editor decides. The
    // stage itself stays for the next capture.
    event->ignore();
    if (editor_)
        editor_->close();
}

void EditorStage::vacate()
{
    editor_ = nullptr;
    hide();
    setUpdatesEnabled(true);
    if (!kept_)
        deleteLater();
}

void EditorStage::screenRemoved()
{
    // The screen went: this stage is no longer kept; it goes with its editor,
    // or now when it has none.
    kept_ = false;
    openedAhead_ = false;
    screen_ = nullptr;
    if (editor_ == nullptr)
        deleteLater();
}

