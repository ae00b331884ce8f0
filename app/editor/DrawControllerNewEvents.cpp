// How the editor answers its canvas's notifications and the keyboard.
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QToolButton>
#include <QWindow>

#include "app/editor/CommentSaveButton.h"
#include "app/editor/DrawControllerNew.h"
#include "app/editor/EditorHost.h"
#include "app/editor/VLDrawView.h"
#include "app/preferences/Preferences.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/desktop/Alert.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/LocalKeyMonitor.h"

namespace {

// A missing key reads as 0; any value is read as a double and narrowed to float.
float floatOf(const os::Value::Dictionary& info, const char* key)
{
    const os::Value* value = info.find(key);
    return value ? static_cast<float>(value->doubleValue()) : 0.0F;
}

// A missing key reads as 0; the cast truncates toward zero, so 49.9 becomes 49.
long long integerOf(const os::Value::Dictionary& info, const char* key)
{
    const os::Value* value = info.find(key);
    return value ? static_cast<long long>(value->doubleValue()) : 0;
}

} // namespace

// --- Notifications ---------------------------------------------------------------

bool DrawControllerNew::isOwnCanvas(const os::Notification& notification) const
{
    // Notifications posted with any other object are ignored by every handler that checks this.
    return notification.object == static_cast<const void*>(drawView_);
}

void DrawControllerNew::selectionChanged(const os::Notification& n)
{
    if (!isOwnCanvas(n))
        return;
    // Missing keys read as 0, so an info without them places the bars against an empty area at the
    // origin.
    repostionToolViews({floatOf(n.userInfo, VLDrawView::kXKey), floatOf(n.userInfo, VLDrawView::kYKey),
                        floatOf(n.userInfo, VLDrawView::kWidthKey), floatOf(n.userInfo, VLDrawView::kHeightKey)});
}

void DrawControllerNew::selectionFirst(const os::Notification& n)
{
    if (!isOwnCanvas(n))
        return;
    // send can end in the close notification, so the controller is checked before it goes on.
    const QPointer<DrawControllerNew> alive(this);
    const long long width = integerOf(n.userInfo, VLDrawView::kWidthKey);
    const long long height = integerOf(n.userInfo, VLDrawView::kHeightKey);
    // A click without a drag chooses no area: there is nothing to send.
    const bool empty = drawView_->selectedRect().isEmpty();
    if (autoUpload_ && !empty) {
        drawView_->setMode(VLDrawModeMoveArea);
        send();
        if (!alive)
            return;
    }
    // The chosen area is handed to the host as a dropped PNG and the editor closes, with no bars
    // shown.
    if (openProjectSelection_) {
        // Out of the area tool, whose veil over the area would tint the picture.
        drawView_->setMode(VLDrawModeMoveArea);
        const QByteArray png = os::desktop::pngData(drawView_->croppedImageRepresentation());
        // A click without a drag gives no picture: hand nothing over.
        if (!png.isEmpty())
            host_.statusItemDidDropFiles({os::Value(os::Value::Data(png.begin(), png.end()))}, true, false);
        os::NotificationCenter::defaultCenter().post(VLDrawView::kDrawingCloseNotification);
        return;
    }
    // Only an area under 50 on both sides cancels: 30 by 200 goes on to editing.
    if (width < 50 && height < 50) {
        cancel();
        return;
    }
    // The bars are shown and raised over the canvas, then the last tool and emoji are restored.
    drawView_->setMode(VLDrawModeMoveArea);
    drawView_->setFade(true);
    toolsView_->show();
    buttonsView_->show();
    toolsView_->raise();
    buttonsView_->raise();
    drawView_->setShowTextMarkers(false);
    loadPreferences();
}

void DrawControllerNew::editPressed(const os::Notification& n)
{
    if (!isOwnCanvas(n))
        return;
    // An info without a draw item is ignored.
    const os::Value* value = n.userInfo.find(VLDrawView::kItemKey);
    const os::Value::Object* object = value ? value->asObject() : nullptr;
    const std::shared_ptr<VLDrawItem> item = object ? object->get<VLDrawItem>() : nullptr;
    if (!item)
        return;
    const VLPoint at{static_cast<double>(integerOf(n.userInfo, VLDrawView::kXKey)),
                     static_cast<double>(integerOf(n.userInfo, VLDrawView::kYKey))};
    if (!isEditShown()) {
        startEditItem(item, at);
        return;
    }
    // An open pop-over keeps its text first; pressing its own point closes it, and any other point
    // moves it there with that point's text.
    storeEditedText();
    if (item == editedPoint_)
        hideEditPointView();
    else
        startEditItem(item, at);
}

void DrawControllerNew::editPositionChanged(const os::Notification& n)
{
    if (!isOwnCanvas(n) || !isEditShown())
        return;
    const double x = static_cast<double>(integerOf(n.userInfo, VLDrawView::kXKey));
    const double y = static_cast<double>(integerOf(n.userInfo, VLDrawView::kYKey));
    // The pop-over follows the point at fixed offsets, then the flip check may shift it again.
    editFrame_ = {x - editFrame_.width() + 62, y - 147, editFrame_.width(), editFrame_.height()};
    layoutPopover();
    checkIfEditShouldBeFlipped();
}

void DrawControllerNew::editCancel(const os::Notification& n)
{
    if (!isOwnCanvas(n) || !isEditShown())
        return;
    // Text typed so far is kept, not dropped.
    storeEditedText();
    hideEditPointView();
}

void DrawControllerNew::updateUndo(const os::Notification& /*n*/) {}

void DrawControllerNew::fullscreenNotification(const os::Notification& n)
{
    if (!isOwnCanvas(n))
        return;
    // Any name other than the exit notification enters fullscreen.
    if (n.name == kExitFullscreenNotification)
        exitFullScreenModeWithDock();
    else
        enterFullScreenMode();
}

void DrawControllerNew::drawingClose(const os::Notification& /*n*/)
{
    // Unlike the handlers above, a close notification from any object is acted on; closed_ makes
    // every later one do nothing.
    if (closed_)
        return;
    closed_ = true;
    exitFullScreenModeWithDock();
    close();
    // The canvas that posted may still be running: delete from the event loop.
    deleteLater();
}

void DrawControllerNew::textChanged()
{
    // Any text, whitespace included, enables saving.
    commentSaveButton_->setEnabled(!editTextField_->toPlainText().isEmpty());
}

// --- Preferences -----------------------------------------------------------------

QAbstractButton* DrawControllerNew::toolButtonForMode(int mode) const
{
    // Modes without a tool button, such as the emoji mode, give null, which toolChanged treats as
    // choosing the emoji.
    switch (mode) {
    case VLDrawModeMoveArea: return selectButton_;
    case VLDrawModePoint: return pointButton_;
    case VLDrawModeRectangle: return rectButton_;
    case VLDrawModeLine: return lineButton_;
    case VLDrawModeOval: return ovalButton_;
    case VLDrawModeArrow: return arrowButton_;
    case VLDrawModeText: return textButton_;
    default: return nullptr;
    }
}

void DrawControllerNew::loadPreferences()
{
    // The emoji segment is checked only if the control has a button at the stored index.
    drawView_->setCurrentEmoji(static_cast<std::uint64_t>(static_cast<std::int64_t>(Preferences::lastEmoji())));
    if (QAbstractButton* segment = emojiControl_->button(Preferences::lastEmoji()))
        segment->setChecked(true);
    const int tool = Preferences::lastDrawTool();
    // A negative stored tool leaves the mode and the buttons as they are.
    if (tool < 0)
        return;
    toolChanged(toolButtonForMode(tool));
    // Set again after toolChanged because that returns early for the tool already in use and
    // forces emoji mode for a null button; this way the stored mode wins.
    drawView_->setMode(static_cast<std::uint64_t>(tool));
}

// --- Keyboard --------------------------------------------------------------------

bool DrawControllerNew::isTextEditing() const
{
    const QWidget* focus = focusWidget();
    return focus != nullptr && focus->isVisible() &&
           (qobject_cast<const QLineEdit*>(focus) != nullptr || qobject_cast<const QPlainTextEdit*>(focus) != nullptr ||
            qobject_cast<const QTextEdit*>(focus) != nullptr);
}

bool DrawControllerNew::eventFilter(QObject* watched, QEvent* event)
{
    // Changes of the save button's enabled state refresh its look while observation is on;
    // returning false lets the change go on.
    if (watched == commentSaveButton_ && event->type() == QEvent::EnabledChange && observingSaveButton_) {
        observeSaveButtonEnabled();
        return false;
    }
    // The key monitor sees each key press once, as the window system hands it
    // to a window, before any widget does.
    if (event->type() == QEvent::KeyPress && watched->isWindowType()) {
        // Key presses for other windows pass untouched; a true result from keyDown swallows the
        // press.
        if (watched != window()->windowHandle())
            return false;
        return keyDown(*static_cast<QKeyEvent*>(event));
    }
    return QWidget::eventFilter(watched, event);
}

bool DrawControllerNew::keyDown(const QKeyEvent& event)
{
    os::log(os::format(kEventMonitorLog, os::desktop::LocalKeyMonitor::describe(event).toStdString()));
    // With the pop-over open or a text field focused, letter keys pass through to be typed.
    const bool toolKeysApply = !isEditShown() && !isTextEditing();
    auto tool = [&](QToolButton* button) {
        if (!toolKeysApply)
            return false;
        toolChanged(button);
        return true;
    };
    switch (event.key()) {
    case Qt::Key_Escape:
        escapePressed();
        return true;
    // Both Tab and Backtab move to the same next point.
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        performTabPointSwitch();
        return true;
    case Qt::Key_Return:
        return false;
    case Qt::Key_O: return tool(ovalButton_);
    case Qt::Key_R: return tool(rectButton_);
    case Qt::Key_A: return tool(arrowButton_);
    case Qt::Key_L: return tool(lineButton_);
    case Qt::Key_T: return tool(textButton_);
    // The point tool is chosen even with modifiers held; only a bare C is swallowed, so Ctrl+C
    // still reaches other handlers.
    case Qt::Key_C: {
        if (!toolKeysApply)
            return false;
        toolChanged(pointButton_);
        // Command (Ctrl here), Option, Control (Meta) or Shift: the key goes on.
        constexpr auto kPassing =
            Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier;
        return (event.modifiers() & kPassing) == Qt::NoModifier;
    }
    default:
        return false;
    }
}

void DrawControllerNew::keyPressEvent(QKeyEvent* event)
{
    if (performKeyEquivalent(*event))
        event->accept();
    else
        QWidget::keyPressEvent(event);
}

bool DrawControllerNew::performKeyEquivalent(const QKeyEvent& event)
{
    // The keypad flag is dropped so keypad keys match; modifiers must match exactly, so
    // Ctrl+Shift+Z is only redo and Ctrl+Alt+Z matches nothing.
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    const auto is = [&](Qt::Key key, Qt::KeyboardModifiers held) { return event.key() == key && modifiers == held; };
    if (is(Qt::Key_Z, Qt::ControlModifier)) {
        undo();
    } else if (is(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier)) {
        redo();
    } else if (is(Qt::Key_C, Qt::ControlModifier)) {
        // As the Copy button, which shows once an area is chosen: before that
        // there is nothing to copy, and copying would close the editors.
        if (buttonsView_->isHidden())
            return false;
        drawView_->copy();
    } else if (is(Qt::Key_Period, Qt::ControlModifier)) {
        // The cancel command: a drag in progress ends without its shape.
        drawView_->cancelOperation();
    } else {
        // Unmatched keys return false, and keyPressEvent hands them to QWidget.
        return false;
    }
    return true;
}

void DrawControllerNew::escapePressed()
{
    // During a drag, Escape ends the shape being drawn, but in area mode it closes the whole
    // editor.
    if (drawView_->dragging()) {
        if (drawView_->mode() != VLDrawModeArea)
            drawView_->cancelOperation();
        else
            os::NotificationCenter::defaultCenter().post(VLDrawView::kDrawingCloseNotification);
        return;
    }
    if (isTextEditing()) {
        // In text mode the last step is undone; otherwise an open pop-over is hidden without
        // storing its text.
        if (drawView_->mode() == VLDrawModeText)
            drawView_->undoManager().undo();
        else if (isEditShown())
            hideEditPointView();
        return;
    }
    closeRequested();
}

void DrawControllerNew::closeRequested()
{
    if (closed_)
        return;
    // With nothing drawn the editor closes without asking.
    if (drawView_->objects().empty())
        cancel();
    else
        confirmClosing();
}

void DrawControllerNew::confirmClosing()
{
    os::desktop::AlertContent content;
    content.messageText = kCloseQuestion;
    content.informativeText = kCloseInformation;
    // No is the default button, so only the alternate Yes closes.
    content.defaultButton = kNoTitle;
    content.alternateButton = kYesTitle;
    const QPointer<DrawControllerNew> alive(this);
    // Fullscreen is left for the alert and entered again only if editing goes on.
    exitFullScreenModeWithDock();
    const os::desktop::Alert::Response response = os::desktop::Alert::shared().runModal(content);
    // Both are checked after the alert returns, and either ends the method without acting on the
    // answer.
    if (!alive || closed_)
        return;
    if (response == os::desktop::Alert::AlternateReturn)
        cancel();
    else
        enterFullScreenMode();
}
