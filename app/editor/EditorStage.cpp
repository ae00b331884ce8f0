#include "app/editor/EditorStage.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <QBackingStore>
#include <QCoreApplication>
#include <QCloseEvent>
#include <QImage>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "os/base/HeapGiveBack.h"
#include "os/desktop/MapExposure.h"
#include "os/desktop/ScreenGrab.h"
#include "os/desktop/SideBySide.h"

namespace {

// How long the screen-sized memory of the last capture is kept for the next
// one before it is given back.
constexpr std::chrono::seconds kIdleRelease{30};

// Every stage that lives.
std::vector<EditorStage*>& stages()
{
    static std::vector<EditorStage*> all;
    return all;
}

QTimer& idleTimer()
{
    static QTimer* timer = [] {
        auto* made = new QTimer(QCoreApplication::instance());
        made->setSingleShot(true);
        made->setInterval(kIdleRelease);
        QObject::connect(made, &QTimer::timeout, made, [] { EditorStage::giveBackIdleMemory(); });
        return made;
    }();
    return *timer;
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
    idleTimer().stop();
    // The memory the editor is painted in (33 MB at 4K), where it is not made
    // yet or no longer fits the screen, is made before the picture is asked
    // for: making it waits for the server, which is quick while it has
    // nothing else to do. Its pages, like those the idle while gave back, are
    // given once the picture is asked for, while the server takes it: the
    // picture's memory, which the server waits for, gets its pages first.
    QImage* fresh = nullptr;
    if (QBackingStore* store = stage->backingStore();
        store != nullptr && (store->size() != stage->size() || stage->emptied_)) {
        if (store->size() != stage->size())
            store->resize(stage->size());
        fresh = dynamic_cast<QImage*>(store->paintDevice());
    }
    stage->emptied_ = false;
    os::desktop::ScreenGrabber::shared().askAhead(screen);
    os::DispatchGroup populating;
    if (fresh != nullptr)
        populating.async(os::DispatchQueue::global(), [fresh] {
            os::desktop::populateSideBySide(const_cast<uchar*>(fresh->constBits()),
                                            static_cast<std::size_t>(fresh->sizeInBytes()));
        });
    stage->openedAhead_ = true;
    // Whatever the window manager exposes now waits for present().
    stage->setUpdatesEnabled(false);
    stage->showFullScreen();
    stage->raise();
    // While the server takes the picture, that memory gets its pages.
    populating.wait();
}

void EditorStage::prepare(QScreen& screen)
{
    EditorStage* stage = vacantStage(screen);
    if (!stage->kept_) {
        // The kept one is in use, so it is ready already.
        delete stage;
    }
}

void EditorStage::giveBackIdleMemory()
{
    idleTimer().stop();
    const std::vector<EditorStage*> all = stages();
    if (std::any_of(all.begin(), all.end(), [](const EditorStage* stage) { return stage->editor_ != nullptr; }))
        return;
    // A stage without an editor is hidden. A screen's kept stage stays, its
    // window ready, and gives back the pages of its backing store: a window
    // made anew, shown for the first time, and a new segment for its memory
    // would cost the next capture more than its pages do. Any other stage
    // goes, taking its backing store with it; so does a kept one whose
    // store's pages cannot go alone (memory not shared with the server).
    for (EditorStage* stage : all)
        if (!stage->kept_ || !stage->screen_ || !stage->giveBackStorePages())
            delete stage;
    os::desktop::ScreenGrabber::shared().releaseFree();
    // What the captures freed on the heap (their copies, exports and
    // encodings) goes back to the system too, not only the arenas' tops.
    os::heap::giveBackFreePages();
}

bool EditorStage::giveBackStorePages()
{
    QBackingStore* store = backingStore();
    if (store == nullptr)
        return false;
    auto* image = dynamic_cast<QImage*>(store->paintDevice());
    if (image == nullptr)
        return false;
    if (image->isNull() || emptied_)
        return true; // nothing to give back
    // Read as zeros until the next editor paints all of it, before it shows.
    emptied_ = os::desktop::givePagesBack(const_cast<uchar*>(image->constBits()),
                                          static_cast<std::size_t>(image->sizeInBytes()));
    return emptied_;
}

void EditorStage::paintEvent(QPaintEvent* /*event*/)
{
    // Nothing of its own: its editor covers it.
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
    idleTimer().start();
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

