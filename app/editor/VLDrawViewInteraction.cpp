// How the canvas answers the mouse and the keyboard: the area, moving it,
// shapes, numbered points, text typed in place, cancel, cursors and undo.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include <QApplication>

#include "app/editor/VLDrawView.h"
#include "app/editor/VLGraphicsContext.h"
#include "app/editor/VLTextField.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Log.h"
#include "os/desktop/BundleImage.h"

namespace {

constexpr double kBadgeHalf = 16;
constexpr double kBadgeSize = 32;
constexpr double kEmojiHalf = 17;
constexpr double kEmojiSize = 35;
constexpr double kPointFrameThreshold = 50;
// The text item sits on the press with its field's extra height around it.
constexpr double kTextLift = 4.8000001907;
constexpr double kTextFieldExtra = 9.6000003815;
constexpr os::Seconds kTextFieldRemovalDelay{0.3};

} // namespace

// Clearing the flag here lets a new press be tracked again after cancelOperation. An open text
// field is ended first; it is kept in a local because textShouldEndEditing sets typingField_ to
// null.
void VLDrawView::mouseDown(VLPoint location)
{
    pressCancelled_ = false;
    if (typingField_) {
        update();
        VLTextField* field = typingField_;
        textShouldEndEditing(field);
        field->clearFocus();
    }
    setLastDragLocation(location);
    // A press on a numbered point inside the area, or any press while editingPoint_ is set, starts
    // no drag. The point is moved later by mouseDragged.
    pressedItem_ = findItemWithPoint(location);
    if (pressedItem_ || editingPoint_)
        return;
    dragging_ = true;
    if (mode_ == VLDrawModeText) {
        auto item = std::make_shared<VLDrawItem>();
        // The 24-point square is centred vertically on the press, then lifted. A press at (100,
        // 200) gives the bounds (100, 192.8, 24, 24).
        item->setBounds({lastDragLocation_.x, lastDragLocation_.y - 12 + kTextLift, 24, 24});
        item->setType(VLDrawModeText);
        item->setColor(currentColor_);
        // A false result means the canvas may be gone, so nothing else is touched.
        if (!addItemWithUndo(item))
            return;
        update();
        openTextField(item);
    }
}

void VLDrawView::mouseDragged(VLPoint location)
{
    // The rest of a cancelled press changes nothing.
    if (pressCancelled_)
        return;
    dragging_ = true;
    // As elsewhere in this file, a false result from post ends the handler before any member is
    // used again.
    if (!post(kEditCancelNotification))
        return;

    // Each drag drops the first point in objects_ that has no text yet.
    if (auto uncommented = lastPoint())
        std::erase(objects_, uncommented);

    if (findItemWithPoint(location))
        return;

    // The location is clamped into the view. With a width of 400, x = 500 becomes 399, and x = -3
    // becomes 1.
    const VLRect b = bounds();
    VLPoint l = location;
    l.x = std::max(1.0, l.x);
    if (l.x > b.width() - 2)
        l.x = b.width() - 1;
    l.y = std::max(1.0, l.y);
    if (l.y > b.height() - 2)
        l.y = b.height() - 1;
    const VLRect spanned = VLRectSpanning(lastDragLocation_, l);

    if (!pressedItem_) {
        switch (mode_) {
        case VLDrawModeArea:
            // The area is snapped out to whole device pixels for the view's backing scale.
            setSelectedRect(spanned.integral(backingScaleFactor()));
            logSelectedRect(spanned); // touches no member: safe if an observer closed the editor
            break;
        case VLDrawModeMoveArea:
            moveArea(l);
            break;
        case VLDrawModePoint:
        case VLDrawModeRectangle:
        case VLDrawModeOval:
        case VLDrawModeText:
            setToolRect(spanned);
            break;
        case VLDrawModeLine:
        case VLDrawModeArrow:
            setCurrentDragLocation(l);
            break;
        default:
            break;
        }
        return;
    }
    dragPressedPoint(l);
}

void VLDrawView::moveArea(VLPoint l)
{
    const VLRect b = bounds();
    const VLRect s = selectedRect_;
    // The area may shrink against the right and top edges, but keeps at least
    // one point of width and height inside the view.
    const double maxX = std::max(1.0, b.width() - 2);
    const double maxY = std::max(1.0, b.height() - 2);
    // The new origin is the old one moved by the step since the last drag. With s.x = 10, a last x
    // of 50 and l.x = 70, nx is 30.
    const double nx = std::min(maxX, std::max(1.0, s.x() + (l.x - lastDragLocation_.x)));
    const double ny = std::min(maxY, std::max(1.0, s.y() + (l.y - lastDragLocation_.y)));
    // Each step posts "selectionChanged", whose observers may close the editor.
    const QPointer<VLDrawView> alive(this);
    // The area is shrunk when the move would push it past the right edge. With a view 400 wide, a
    // width of 380 and nx = 30, the width becomes 400 - 30 - 1 = 369.
    if (s.width() + nx > b.width() - 1) {
        setSelectedRect({s.x(), s.y(), std::max(1.0, b.width() - nx - 1), s.height()});
        if (!alive)
            return;
    }
    if (selectedRect_.height() + ny > b.height() - 1) {
        setSelectedRect({selectedRect_.x(), selectedRect_.y(), selectedRect_.width(),
                         std::max(1.0, b.height() - ny - 1)});
        if (!alive)
            return;
    }
    setSelectedRect({nx, ny, selectedRect_.width(), selectedRect_.height()});
    if (!alive)
        return;
    // Only this handler advances lastDragLocation_, so each area move is measured from the
    // previous one rather than from the press.
    setLastDragLocation(l);
    logSelectedRect(selectedRect_);
}

void VLDrawView::dragPressedPoint(VLPoint l)
{
    const VLRect& area = selectedRect_;
    // The badge's centre is kept 16 points inside the area, so the whole 32-point badge stays
    // within it.
    l.x = std::min(std::max(l.x, area.x() + kBadgeHalf), area.maxX() - kBadgeHalf);
    l.y = std::min(std::max(l.y, area.y() + kBadgeHalf), area.maxY() - kBadgeHalf);
    VLDrawItem& point = *pressedItem_;
    const VLPoint old = point.startPoint();
    point.setStartPoint(l - VLPoint{kBadgeHalf, kBadgeHalf});
    point.setBounds({point.startPoint(), {kBadgeSize, kBadgeSize}});
    // The offset is taken in float, then applied to the selection frame so the frame follows the
    // badge.
    const float dx = static_cast<float>(point.startPoint().x) - static_cast<float>(old.x);
    const float dy = static_cast<float>(point.startPoint().y) - static_cast<float>(old.y);
    point.setSelectionFrame(point.selectionFrame().offsetBy(dx, dy));
    update();
    setCurrentDragLocation(l);
    (void)post(kEditPositionChangedNotification, {{kXKey, point.startPoint().x}, {kYKey, point.startPoint().y}});
}

void VLDrawView::mouseUp(VLPoint location)
{
    if (pressCancelled_)
        return;
    dragging_ = false;
    if (pressedItem_) {
        // A release at the press location counts as a click on the point. If that post fails, the
        // handler returns without clearing pressedItem_.
        if (location == lastDragLocation_ &&
            !post(kEditPressedNotification, {{kXKey, pressedItem_->startPoint().x},
                                             {kYKey, pressedItem_->startPoint().y},
                                             {kItemKey, os::Value::object(pressedItem_)}}))
            return;
        pressedItem_ = nullptr;
        return;
    }
    if (editingPoint_) {
        (void)post(kEditCancelNotification);
        return;
    }
    // Move-area and text modes add nothing on release; the text item was already added on press.
    switch (mode_) {
    case VLDrawModeMoveArea:
    case VLDrawModeText:
        break;
    case VLDrawModeArea:
        if (!post(kSelectionFirstNotification, areaInfo(selectedRect_)))
            return;
        break;
    default: {
        bool alive = true;
        auto item = makeReleasedItem(alive);
        // A null item, such as a point outside the area, is not an error here; only a destroyed
        // canvas or a failed add stops before update.
        if (!alive || (item && !addItemWithUndo(item)))
            return;
        break;
    }
    }
    update();
}

// The item a release makes with the point, shape or emoji tool; null when
// there is none (a point whose badge would leave the area). `alive` turns
// false when an observer of "editPressed" destroyed the canvas.
std::shared_ptr<VLDrawItem> VLDrawView::makeReleasedItem(bool& alive)
{
    // This range test relies on the point, shape and emoji tools having consecutive mode values.
    if (mode_ < VLDrawModePoint || mode_ > VLDrawModeEmoji)
        return nullptr;
    auto item = std::make_shared<VLDrawItem>();
    item->setBounds(toolRect_);
    item->setType(mode_);
    item->setColor(currentColor_);
    switch (mode_) {
    case VLDrawModePoint:
        // A point dragged wider or taller than 50 points keeps the dragged rectangle as its
        // selection frame.
        if (toolRect_.width() > kPointFrameThreshold || toolRect_.height() > kPointFrameThreshold)
            item->setSelectionFrame(toolRect_);
        // The 32-point badge is centred on the press location.
        item->setStartPoint(lastDragLocation_ - VLPoint{kBadgeHalf, kBadgeHalf});
        item->setBounds({item->startPoint(), {kBadgeSize, kBadgeSize}});
        // The badge must lie wholly inside the area, edges included, or no item is made.
        if (!selectedRect_.contains(item->bounds()))
            return nullptr;
        item->setText(QString());
        alive = post(kEditPressedNotification, {{kXKey, item->startPoint().x},
                                                {kYKey, item->startPoint().y},
                                                {kItemKey, os::Value::object(item)}});
        if (!alive)
            return nullptr;
        item->setEndPoint(currentDragLocation_);
        break;
    case VLDrawModeLine:
    case VLDrawModeArrow:
        item->setStartPoint(lastDragLocation_);
        item->setEndPoint(currentDragLocation_);
        break;
    case VLDrawModeEmoji:
        item->setStartPoint(lastDragLocation_ - VLPoint{kEmojiHalf, kEmojiHalf});
        item->setBounds({item->startPoint(), {kEmojiSize, kEmojiSize}});
        item->setEmojiMode(currentEmoji_);
        break;
    default:
        break;
    }
    return item;
}

void VLDrawView::cancelOperation()
{
    // Only a press that is dragging can be cancelled. The flag then makes mouseDragged and mouseUp
    // ignore the rest of that press until the next mouseDown.
    if (!dragging_)
        return;
    dragging_ = false;
    pressCancelled_ = true;
    update();
}

std::shared_ptr<VLDrawItem> VLDrawView::findItemWithPoint(VLPoint point) const
{
    // The first point in objects_ order wins. A point whose badge is not wholly inside the area
    // cannot be pressed.
    for (const auto& item : objects_)
        if (item->type() == VLDrawModePoint && item->bounds().contains(point) && selectedRect_.contains(item->bounds()))
            return item;
    return nullptr;
}

std::shared_ptr<VLDrawItem> VLDrawView::lastPoint() const
{
    // This returns the first point with no text in objects_ order.
    for (const auto& item : objects_)
        if (item->type() == VLDrawModePoint && !item->hasText())
            return item;
    return nullptr;
}

// --- Undo ----------------------------------------------------------------------

bool VLDrawView::addItemWithUndo(const std::shared_ptr<VLDrawItem>& item)
{
    // The undo manager posts as it records; its observers, like ours, may
    // close the editor.
    const QPointer<VLDrawView> alive(this);
    // The undo closure holds a shared reference to the item, so the item outlives its removal from
    // objects_ until the undo record is dropped.
    undoManager_.registerUndo(this, [this, item] { removeLastItem(item); });
    if (!alive)
        return false;
    // While an undo is running, the action name is left alone.
    if (!undoManager_.isUndoing())
        undoManager_.setActionName(kAddItemActionName);
    objects_.push_back(item);
    return post(kUpdateUndoNotification);
}

void VLDrawView::removeLastItem(const std::shared_ptr<VLDrawItem>& item)
{
    // Removing a point first posts a cancel. Removing a text item removes every text field on the
    // canvas, not only the one for this item.
    if (item->type() == VLDrawModePoint) {
        if (!post(kEditCancelNotification))
            return;
    } else if (item->type() == VLDrawModeText)
        for (VLTextField* field : textFields())
            removeTextField(field);
    std::erase(objects_, item);
    update();
}

// --- Cursors and tools ---------------------------------------------------------

namespace {

// The cursor of each tool on a screen of `scale` pixels a point; none for
// values past the last tool.
std::optional<QCursor> cursorForMode(std::uint64_t mode, double scale)
{
    switch (mode) {
    case VLDrawModeArea: {
        // Made once a scale: the same cursor is set again at every move.
        static std::map<double, QCursor> aims;
        auto found = aims.find(scale);
        if (found == aims.end())
            found = aims.emplace(scale, os::desktop::cursorFromImage(os::desktop::imageNamed("aim"), {10.5, 10.5},
                                                                     scale)).first;
        return found->second;
    }
    case VLDrawModeMoveArea:
        return QCursor(Qt::OpenHandCursor);
    default:
        // Modes up to the emoji tool get the arrow cursor. Higher values get none: setMode then
        // keeps the current cursor, and currentCursor falls back to the arrow.
        if (mode <= VLDrawModeEmoji)
            return QCursor(Qt::ArrowCursor);
        return std::nullopt;
    }
}

} // namespace

QCursor VLDrawView::currentCursor() const
{
    return cursorForMode(mode_, backingScaleFactor()).value_or(QCursor(Qt::ArrowCursor));
}

void VLDrawView::setMode(std::uint64_t mode)
{
    if (auto cursor = cursorForMode(mode, backingScaleFactor()))
        setCursor(*cursor);
    // Only entering emoji mode records the mode it replaces.
    if (mode == VLDrawModeEmoji)
        previousMode_ = mode_;
    // This tests the mode being left, before the assignment below. A pressed item survives only a
    // switch away from point mode.
    if (mode_ != VLDrawModePoint)
        pressedItem_ = nullptr;
    mode_ = mode;
}

void VLDrawView::logSelectedRect(const VLRect& rect)
{
    char line[160];
    // snprintf truncates anything past 160 bytes, including the terminating null.
    std::snprintf(line, sizeof line, "Selected rect: - {%f, %f, %f, %f}", rect.x(), rect.y(), rect.width(),
                  rect.height());
    os::log(line);
}

// --- Text typed in place ---------------------------------------------------------

void VLDrawView::openTextField(const std::shared_ptr<VLDrawItem>& item)
{
    auto* field = new VLTextField(item, this);
    const VLRect& b = item->bounds();
    // The field extends the item by 4.8 points below and above, so a 24-point item gets a field
    // 33.6 points tall.
    const VLRect frame(b.x(), b.y() - kTextLift, b.width(), b.height() + kTextFieldExtra);
    // The bottom-up frame is turned into Qt's top-down geometry. In a view 600 high, a frame from
    // 188 to 221.6 gets a top of 378.4, rounded out to whole pixels.
    field->setGeometry(QRectF(frame.x(), height() - frame.maxY(), frame.width(), frame.height()).toAlignedRect());
    field->sizeToFit();
    QObject::connect(field, &QLineEdit::textChanged, this, [this, field] { controlTextDidChange(field); });
    // A field already ended by mouseDown is no longer typingField_, so it is not ended twice.
    QObject::connect(field, &QLineEdit::editingFinished, this, [this, field] {
        if (typingField_ == field)
            textShouldEndEditing(field);
    });
    field->show();
    field->setFocus(Qt::OtherFocusReason);
    typingField_ = field;
}

void VLDrawView::controlTextDidChange(VLTextField* field)
{
    field->representedObject()->setText(field->text());
    field->sizeToFit();
    update();
}

bool VLDrawView::textShouldEndEditing(VLTextField* field)
{
    // The text is stored before typingField_ is cleared.
    field->representedObject()->setText(QString(field->text()));
    if (typingField_ == field)
        typingField_ = nullptr;
    QPointer<VLTextField> pending(field);
    QPointer<VLDrawView> canvas(this);
    // The field is removed 0.3 seconds later, but only if both it and the canvas still exist and
    // the field is still the canvas's child. A field that removeTextField has already unparented
    // is skipped.
    os::DispatchQueue::main().after(kTextFieldRemovalDelay, [pending, canvas] {
        if (canvas && pending && pending->parentWidget() == canvas) {
            canvas->removeTextField(pending);
            canvas->update();
        }
    });
    return true;
}

std::vector<VLTextField*> VLDrawView::textFields() const
{
    // Only direct children are counted, so fields nested deeper are not removed with text items.
    const QList<VLTextField*> fields = findChildren<VLTextField*>(QString(), Qt::FindDirectChildrenOnly);
    return {fields.begin(), fields.end()};
}

void VLDrawView::removeTextField(VLTextField* field)
{
    if (typingField_ == field)
        typingField_ = nullptr;
    // Signals are disconnected first, so hiding the field cannot call back into this canvas.
    // Deletion waits for the event loop.
    field->disconnect(this);
    field->hide();
    field->setParent(nullptr);
    field->deleteLater();
}
