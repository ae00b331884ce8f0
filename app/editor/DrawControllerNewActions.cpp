// The editor's commands: tools, colours, emoji, undo, the bars' placement and
// the cancel, copy, save and send actions with the comment-points record.
#include <algorithm>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QScreen>
#include <QToolButton>

#include "app/editor/DrawControllerNew.h"
#include "app/editor/EditorHost.h"
#include "app/editor/UploadPoint.h"
#include "app/editor/VLDrawView.h"
#include "app/preferences/Preferences.h"
#include "kits/TallyKit/Tally.h"
#include "os/base/Files.h"
#include "os/base/ImageMetadata.h"
#include "os/base/Log.h"
#include "os/desktop/Alert.h"
#include "os/desktop/BundleImage.h"
#include "os/desktop/SavePanel.h"
#include "os/desktop/ImageData.h"

namespace {

// Added to both coordinates of a point's bounds origin before it is recorded: an origin of (150,
// 450) is measured from (166, 466).
constexpr double kBadgeHalf = 16;
// Both sides of a point's selection frame must exceed this for its size and corner position to be
// recorded; a 60 by 40 frame records neither.
constexpr double kPointFrameThreshold = 50;
// Domain of the errors saveImage builds itself, coded 1 (no picture), 2 (PNG encoding) and 3
// (metadata).
constexpr const char* kErrorDomain = "DrawControllerNew";

} // namespace

// --- Tools -------------------------------------------------------------------------

void DrawControllerNew::toolChanged(QAbstractButton* button)
{
    // A null button is the emoji path taken from emojiChanged: every tool goes dark and the emoji
    // mode is both applied and remembered.
    if (button == nullptr) {
        for (QToolButton* tool : toolButtons())
            tool->setChecked(false);
        drawView_->setMode(VLDrawModeEmoji);
        Preferences::setLastDrawTool(static_cast<int>(drawView_->mode()));
        // The next press of the tool used before the emoji must choose it
        // again, not just light its button.
        prevButton_ = nullptr;
        return;
    }
    // Pressing the tool already in use only relights its button; the mode, the preference and an
    // open pop-over are left alone.
    if (button == prevButton_) {
        button->setChecked(true);
        return;
    }
    for (QToolButton* tool : toolButtons())
        tool->setChecked(false);
    // A button matching no branch keeps the current mode but is still checked and becomes
    // prevButton_.
    if (button == selectButton_)
        drawView_->setMode(VLDrawModeMoveArea);
    else if (button == rectButton_)
        drawView_->setMode(VLDrawModeRectangle);
    else if (button == lineButton_)
        drawView_->setMode(VLDrawModeLine);
    else if (button == arrowButton_)
        drawView_->setMode(VLDrawModeArrow);
    else if (button == textButton_)
        drawView_->setMode(VLDrawModeText);
    else if (button == ovalButton_)
        drawView_->setMode(VLDrawModeOval);
    else if (button == pointButton_)
        drawView_->setMode(VLDrawModePoint);
    button->setChecked(true);
    prevButton_ = button;
    // The preference is read back from the canvas, and switching tools hides the comment pop-over
    // without storing its text.
    Preferences::setLastDrawTool(static_cast<int>(drawView_->mode()));
    hideEditPointView();
}

void DrawControllerNew::colorChanged(QAbstractButton* swatch)
{
    for (QToolButton* button : {colorButton1_, colorButton2_, colorButton3_})
        button->setChecked(false);
    swatch->setChecked(true);
    // The drawing colour changes only when the swatch carries a valid representedObject colour; a
    // swatch other than the three known ones returns below, before the point icon is rebuilt.
    const QVariant color = swatch->property("representedObject");
    if (color.isValid())
        drawView_->setCurrentColor(color.value<QColor>());
    if (swatch == colorButton1_)
        pointImages_ = {kPointImage, kPointSelectedImage};
    else if (swatch == colorButton2_)
        pointImages_ = {kPointYellowImage, kPointSelectedYellowImage};
    else if (swatch == colorButton3_)
        pointImages_ = {kPointGreenImage, kPointSelectedGreenImage};
    else
        return;
    // Off shows the plain point image and On the selected one, so the point tool's icon follows
    // the chosen colour whether checked or not.
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(os::desktop::imageNamed(pointImages_.first)), QIcon::Normal, QIcon::Off);
    icon.addPixmap(QPixmap::fromImage(os::desktop::imageNamed(pointImages_.second)), QIcon::Normal, QIcon::On);
    pointButton_->setIcon(icon);
}

void DrawControllerNew::emojiChanged(int segment)
{
    // A negative segment changes nothing; any other becomes the current emoji and enters emoji
    // mode through toolChanged(nullptr).
    if (segment < 0)
        return;
    drawView_->setCurrentEmoji(static_cast<std::uint64_t>(segment));
    toolChanged(nullptr);
}

void DrawControllerNew::undo()
{
    drawView_->undoManager().undo();
    // An open pop-over is hidden without storing its text, and focus stays where it is, unlike in
    // hideEditPointView.
    if (isEditShown()) {
        editView_->hide();
        drawView_->setEditingPoint(false);
    }
}

void DrawControllerNew::redo() { drawView_->undoManager().redo(); }

void DrawControllerNew::cancel() { os::NotificationCenter::defaultCenter().post(VLDrawView::kDrawingCloseNotification); }

// --- The bars ----------------------------------------------------------------------

DrawControllerNew::ToolViewFrames DrawControllerNew::placeToolViews(const VLRect& a, VLSize t, VLSize k,
                                                                    double screenWidth, double boundsHeight,
                                                                    double frameHeight)
{
    // a is the area, t the tool bar's size and k the action bar's. Example: area (100, 200, 300,
    // 150), t 40 by 400, k 360 by 40, screen 1440 by 900: right is 400 and tx 410, which fits; ry
    // is 150, so tools is (410, 205, 40, 400).
    const double right = a.x() + a.width();
    double tx = right + 10;
    if (tx > screenWidth - t.width)
        tx = a.x() - t.width - 10;
    double ry = a.y() - 50;
    if (ry > boundsHeight - (t.height + 60))
        ry = boundsHeight - (t.height + 60);
    if (tx < 0)
        tx = right - 50;
    VLRect tools(tx, ry + k.height + 15, t.width, t.height);

    // The action bar goes to the area's y minus 45, or past the area's far edge when it is taller
    // than ry; in the example by stays 155.
    double by = a.y() - 45;
    if (k.height > ry)
        by = a.y() - 45 + k.height + a.height() + 20;
    if (by > frameHeight - 20)
        by = 10;
    // In the example bx is 45, giving buttons (45, 155, 360, 40), clear of the tool bar, so no
    // candidate is needed.
    double bx = right - 355;
    if (bx < 0)
        bx = 20;
    VLRect buttons(bx, by, k.width, k.height);
    if (tools.intersects(buttons))
        buttons.origin.x = tools.x() - k.width - 10;

    // Both bars stay whole on the screen that holds the area: the tool bar
    // is pulled in; an action bar off the screen or on the tool bar goes to
    // the first place beside the tool bar that is neither.
    const auto pulledIn = [&](VLRect r) {
        // The max with 0 keeps std::clamp's bounds ordered when a bar is larger than the screen;
        // such a bar is pinned at 0.
        r.origin.x = std::clamp(r.x(), 0.0, std::max(0.0, screenWidth - r.width()));
        r.origin.y = std::clamp(r.y(), 0.0, std::max(0.0, boundsHeight - r.height()));
        return r;
    };
    const auto fits = [&](const VLRect& r) {
        return r.x() >= 0 && r.y() >= 0 && r.maxX() <= screenWidth && r.maxY() <= boundsHeight &&
               !tools.intersects(r);
    };
    // The tool bar is settled first because each action-bar candidate is placed against its final
    // frame.
    tools = pulledIn(tools);
    if (!fits(buttons)) {
        // Tried in order: pulled in, beside the tool bar's left and right edges, then past its low
        // and high y edges; if none fits, the pulled-in frame stays even if it crosses the tool
        // bar.
        const VLRect candidates[] = {
            pulledIn(buttons),
            VLRect(tools.x() - k.width - 10, buttons.y(), k.width, k.height),
            VLRect(tools.maxX() + 10, buttons.y(), k.width, k.height),
            pulledIn(VLRect(buttons.x(), tools.y() - k.height - 10, k.width, k.height)),
            pulledIn(VLRect(buttons.x(), tools.maxY() + 10, k.width, k.height)),
        };
        buttons = candidates[0];
        for (const VLRect& candidate : candidates) {
            if (fits(candidate)) {
                buttons = candidate;
                break;
            }
        }
    }
    return {tools, buttons};
}

void DrawControllerNew::repostionToolViews(const VLRect& area)
{
    // Without a screen to show on, the controller's own width is used; the canvas's bounds height
    // serves as both heights.
    const double screenWidth = screenToShow_ ? screenToShow_->geometry().width() : width();
    const VLRect bounds = drawView_->bounds();
    const ToolViewFrames frames =
        placeToolViews(area, toolsFrame_.size, buttonsFrame_.size, screenWidth, bounds.height(), bounds.height());
    // Only origins change here: the sizes come back as given, so the stored frames keep the bars'
    // sizes for the next call.
    toolsFrame_ = frames.tools;
    buttonsFrame_ = frames.buttons;
    setModelFrame(toolsView_, toolsFrame_);
    setModelFrame(buttonsView_, buttonsFrame_);
}

// --- Comment points ----------------------------------------------------------------

unsigned DrawControllerNew::postionFromItem(const VLDrawItem& item)
{
    // Example: a bounds origin (120, 80) against a frame origin (100, 100) gives 2; equal
    // coordinates count as not greater, so identical origins give 4.
    const VLPoint b = item.bounds().origin, s = item.selectionFrame().origin;
    if (b.x > s.x)
        return b.y > s.y ? 1 : 2;
    return b.y > s.y ? 3 : 4;
}

unsigned DrawControllerNew::colorFromItem(const VLDrawItem& item)
{
    if (item.color() == color1())
        return UploadPoint::kFirstColor;
    if (item.color() == color2())
        return UploadPoint::kSecondColor;
    return UploadPoint::kOtherColor;
}

os::Value::Dictionary DrawControllerNew::dictionaryFromItem(const VLDrawItem& item, const VLRect& area, double scale)
{
    // Left is measured from the area's left edge and top from its top edge (y grows upward), both
    // multiplied by scale. Example: area (100, 200, 400, 300), origin (150, 450), scale 2: left
    // 132, top 68.
    const VLPoint badge = item.bounds().origin;
    os::Value::Dictionary point{
        {UploadPoint::kLeftKey, ((badge.x + kBadgeHalf) - area.x()) * scale},
        {UploadPoint::kTopKey, ((area.y() + area.height()) - (badge.y + kBadgeHalf)) * scale},
        {UploadPoint::kCommentKey, item.text().value_or(QString()).toStdString()},
        {UploadPoint::kArrowsKey, os::Value::Array()},
        {UploadPoint::kColorKey, static_cast<std::int64_t>(colorFromItem(item))},
    };
    const VLRect& frame = item.selectionFrame();
    if (frame.width() > kPointFrameThreshold && frame.height() > kPointFrameThreshold) {
        // Size is kept in percents of the area: an 80 by 60 frame in a 400 by 300 area gives 20
        // and 20.
        point.set(UploadPoint::kWidthKey, frame.width() / area.width() * 100);
        point.set(UploadPoint::kHeightKey, frame.height() / area.height() * 100);
        point.set(UploadPoint::kPositionKey, static_cast<std::int64_t>(postionFromItem(item)));
    }
    return point;
}

// --- Actions -----------------------------------------------------------------------

void DrawControllerNew::copyToClipboard()
{
    Tally::logCustomEventWithName(kCopyEvent, {});
    drawView_->copy();
}

void DrawControllerNew::send()
{
    // A comment being typed is kept, as closing the pop-over by a click does.
    if (isEditShown())
        storeEditedText();
    hideEditPointView();
    Tally::logCustomEventWithName(kSendEvent, {});

    // Point badges are hidden before cropping, so the sent picture carries the points only as
    // records.
    std::vector<std::shared_ptr<VLDrawItem>> points;
    for (const auto& item : drawView_->objects())
        if (item->type() == VLDrawModePoint) {
            points.push_back(item);
            item->setHidden(true);
        }
    drawView_->update();

    // An empty selection gives a null image, and then nothing is sent.
    const QImage image = drawView_->selectedRect().isEmpty() ? QImage() : drawView_->croppedImageRepresentation();
    os::Value::Array records;
    const double scale = drawView_->backingScaleFactor();
    for (const auto& item : points)
        records.emplace_back(dictionaryFromItem(*item, drawView_->selectedRect(), scale));

    // The picture is encoded by the host, beside the task's request.
    if (image.isNull() || !host_.uploadPictureFastToTemp(image, records, true, scale == 1.0)) {
        // Nothing was sent: the editing goes on with the badges shown.
        for (const auto& item : points)
            item->setHidden(false);
        drawView_->update();
        return;
    }
    // Only a picture the host accepted closes the editor.
    os::NotificationCenter::defaultCenter().post(VLDrawView::kDrawingCloseNotification);
}

void DrawControllerNew::save()
{
    // Fullscreen is left before the panel opens; finishSave enters it again unless the picture was
    // saved.
    host_.exitAllWindowToFullscreen();
    Tally::logCustomEventWithName(kSaveEvent, {});
    const QImage image = drawView_->formImage();
    os::desktop::SavePanelOptions options;
    options.allowedFileTypes = {kPNGType};
    options.nameFieldStringValue = host_.nameForScreenshoot();
    // A QPointer, so a panel answering after the controller is gone does nothing; the image is
    // captured by value.
    const QPointer<DrawControllerNew> self(this);
    os::desktop::SavePanel::shared().beginSheet(options, [self, image](const std::optional<std::string>& path) {
        if (self)
            self->finishSave(image, path);
    });
}

void DrawControllerNew::finishSave(const QImage& image, const std::optional<std::string>& path)
{
    // A null path, with no file chosen, returns to fullscreen and to editing.
    if (!path) {
        host_.enterAllWindowToFullscreen();
        return;
    }
    if (os::Result<void> saved = saveImage(image, *path); !saved) {
        // Closing now would lose the picture: say why and keep editing.
        os::log("Screenshot not saved: " + saved.error().localizedDescription());
        os::desktop::AlertContent content;
        content.messageText = kSaveFailedMessage;
        content.informativeText = saved.error().localizedDescription();
        os::desktop::Alert::shared().runModal(content);
        host_.enterAllWindowToFullscreen();
        return;
    }
    os::NotificationCenter::defaultCenter().post(VLDrawView::kDrawingCloseNotification);
}

os::Result<void> DrawControllerNew::saveImage(const QImage& image, const std::string& path)
{
    if (image.isNull())
        return os::Error(kErrorDomain, 1, "There is no picture to save.");
    const QByteArray png = os::desktop::pngData(image);
    if (png.isEmpty())
        return os::Error(kErrorDomain, 2, "The picture could not be encoded as PNG.");
    // EXIF records the size divided by the device pixel ratio: 2880 by 1800 at a ratio of 2 gives
    // 1440 by 900.
    const double scale = image.devicePixelRatio();
    const os::Value::Dictionary exif{
        {os::image::kExifPixelXDimension, image.width() / scale},
        {os::image::kExifPixelYDimension, image.height() / scale},
    };
    const auto bytes = os::image::dataByAddingExif(
        std::span(reinterpret_cast<const std::uint8_t*>(png.constData()), static_cast<std::size_t>(png.size())),
        {{os::image::kExifDictionaryKey, exif}});
    if (!bytes)
        return os::Error(kErrorDomain, 3, "The picture's metadata could not be written.");
    return os::files::writeAtomically(path, *bytes);
}
