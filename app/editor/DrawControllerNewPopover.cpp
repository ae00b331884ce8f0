// The comment pop-over: a field and a save button beside a numbered point.
// Frames are in the canvas's AppKit space (y up); layoutPopover converts.
#include <algorithm>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

#include "app/editor/CommentPopoverBackground.h"
#include "app/editor/CommentSaveButton.h"
#include "app/editor/DrawControllerNew.h"
#include "app/editor/VLDrawView.h"
#include "app/editor/VLText.h"
#include "os/desktop/BundleImage.h"

namespace {

// Offsets of the pop-over from the point's corner when it opens.
constexpr double kOpenRightOffset = 63;
// Only startEditItem uses these two offsets; editPositionChanged uses its own.
constexpr double kOpenDownOffset = 146;

// The design's point size of a font; our fonts are sized in pixels.
double pointSizeOf(const QFont& font)
{
    // A font set in points has no pixel size and falls back to its point size.
    return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF();
}

} // namespace

bool DrawControllerNew::isEditShown() const { return !editView_->isHidden(); }

void DrawControllerNew::startEditItem(const std::shared_ptr<VLDrawItem>& item, VLPoint point)
{
    editView_->show();
    editView_->raise();
    drawView_->setEditingPoint(true);
    const double w = editFrame_.width(), h = editFrame_.height();
    // deltaHeight_ keeps a pop-over grown by long text in place from the last edit; the flip check
    // may then shift x.
    editFrame_ = {point.x - w + kOpenRightOffset, point.y - kOpenDownOffset - deltaHeight_, w, h};
    layoutPopover();
    checkIfEditShouldBeFlipped();

    editedPoint_ = item;
    {
        // Signals are blocked so loading the point's text does not fire textChanged; the save
        // button and the height are updated by hand below.
        const QSignalBlocker blocker(editTextField_);
        editTextField_->setPlainText(item->text().value_or(QString()));
    }
    editTextField_->setFocus(Qt::OtherFocusReason);
    QTextCursor cursor = editTextField_->textCursor();
    cursor.movePosition(QTextCursor::End);
    editTextField_->setTextCursor(cursor);
    commentSaveButton_->setEnabled(!editTextField_->toPlainText().isEmpty());
    controlTextDidChange();
}

void DrawControllerNew::checkIfEditShouldBeFlipped()
{
    // The pop-over flips when its x falls before the selected area's x, shifting right by its
    // width minus the inset, and takes the flipped image and save frame.
    if (drawView_->selectedRect().x() > editFrame_.x()) {
        editFrame_.origin.x += editFrame_.width() - kPopoverFlipInset;
        editFlipped_ = true;
        commentSaveFrame_ = kSaveCommentFlippedFrame;
    } else {
        editFlipped_ = false;
        commentSaveFrame_ = kSaveCommentFrame;
    }
    editImage_ = editFlipped_ ? kPopoverFlippedImage : kPopoverImage;
    editImageView_->setImage(os::desktop::imageNamed(editImage_));
    layoutPopover();
}

void DrawControllerNew::hideEditPointView()
{
    editView_->hide();
    drawView_->setEditingPoint(false);
    drawView_->setFocus(Qt::OtherFocusReason);
}

void DrawControllerNew::storeEditedText()
{
    // With no edited point nothing is stored; an empty field stores empty text.
    if (editedPoint_)
        editedPoint_->setText(editTextField_->toPlainText());
}

void DrawControllerNew::saveComment()
{
    storeEditedText();
    hideEditPointView();
}

void DrawControllerNew::performTabPointSwitch()
{
    if (!isEditShown())
        return;
    const std::shared_ptr<VLDrawItem> next = drawView_->nextToPressedItem(editedPoint_.get());
    if (!next)
        return;
    // Posts the same notification and keys that editPressed reads, with the next point's start
    // point, so the switch goes through a normal press.
    os::NotificationCenter::defaultCenter().post(VLDrawView::kEditPressedNotification, drawView_,
                                                 {{VLDrawView::kXKey, next->startPoint().x},
                                                  {VLDrawView::kYKey, next->startPoint().y},
                                                  {VLDrawView::kItemKey, os::Value::object(next)}});
}

void DrawControllerNew::controlTextDidChange()
{
    const QFont font = editTextField_->font();
    const double width = editTextField_->width();
    const double h = findHeightForText(editTextField_->toPlainText(), width, font).height;
    // Growth is the text height beyond the fitting height, capped at kPopoverGrowthLines font
    // sizes; the y change undoes the previous growth and applies the new one, so the top edge
    // stays fixed in y-up space. Example: text 20 over the fitting height, under the cap, gives
    // the base height plus 20 and y 20 lower.
    const double extra = std::min(std::max(h - kPopoverFittingTextHeight, 0.0), kPopoverGrowthLines * pointSizeOf(font));
    editFrame_ = {editFrame_.x(), editFrame_.y() + deltaHeight_ - extra, editFrame_.width(),
                  std::max(kPopoverBaseHeight, kPopoverBaseHeight + extra)};
    deltaHeight_ = static_cast<float>(extra);
    layoutPopover();
}

VLSize DrawControllerNew::findHeightForText(const std::optional<QString>& text, double width, const QFont& font)
{
    if (!text)
        return {};
    const VLSize size = VLMeasureText(*text, font, width);
    // No text gives a zero size; one unit is added to the measured height.
    return {size.width, size.height + 1};
}

void DrawControllerNew::observeSaveButtonEnabled()
{
    const bool enabled = commentSaveButton_->isEnabled();
    // The image and the title colour both follow the button's enabled state.
    saveCommentImage_ = enabled ? kSaveCommentImage : kSaveCommentDisabledImage;
    commentSaveButton_->setImage(os::desktop::imageNamed(saveCommentImage_));
    commentSaveButton_->setTitleColor(enabled ? QColor(Qt::white) : disabledSaveTitleColor());
}
