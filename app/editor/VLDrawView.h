#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <QColor>
#include <QCursor>
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>

#include "app/editor/VLDrawItem.h"
#include "app/editor/VLDrawMode.h"
#include "app/editor/VLGeometry.h"
#include "os/base/UndoManager.h"
#include "os/base/Value.h"

class VLDrawViewDelegate;

// The crop of an area in two layers: the picture's pixels, and what the
// canvas draws over some of them, laid over the picture only (source-atop),
// `drawingAt` device pixels from its top left. The picture may share the
// canvas's memory.
struct VLCrop {
    QImage picture;
    QImage drawing;
    QPoint drawingAt;
    // The picture is known to be opaque without looking at it: the pixels of
    // a picture without alpha (a screen's).
    bool opaque = false;
    // The two as one image.
    QImage flattened() const;
};
class VLGraphicsContext;
struct VLFormParts;
class VLNotice;
class VLTextField;

// The transparent canvas over the screenshot of an editor window: its items,
// the shape being dragged out, the dimming outside the selected area, the
// size label and the area's border; mouse handling, undo and in-place text;
// and the images made from it.
//
// Everything is in the canvas's own AppKit space: points, origin at the
// bottom left, y up. The widget's events are converted once (mouseDown,
// mouseDragged and mouseUp take model points, so scripts can drive the canvas
// with fractional points), and painting flips once (VLGraphicsContext).
//
// It tells its editor about every step through notifications on the default
// centre, with the canvas as the object. Main thread only.
class VLDrawView : public QWidget {
public:
    // Notifications and their userInfo keys (numbers are doubles).
    static constexpr const char* kSelectionChangedNotification = "selectionChanged";   // x, y, width, height
    static constexpr const char* kSelectionFirstNotification = "selectionFirst";       // x, y, width, height
    static constexpr const char* kEditPressedNotification = "editPressed";             // x, y, item
    static constexpr const char* kEditPositionChangedNotification = "editPositionChanged"; // x, y
    static constexpr const char* kEditCancelNotification = "editCancel";
    static constexpr const char* kUpdateUndoNotification = "updateUndo";
    static constexpr const char* kDrawingCloseNotification = "drawingClose";           // no object
    static constexpr const char* kXKey = "x";
    static constexpr const char* kYKey = "y";
    static constexpr const char* kWidthKey = "width";
    static constexpr const char* kHeightKey = "height";
    static constexpr const char* kItemKey = "item"; // an os::Value object of std::shared_ptr<VLDrawItem>

    static constexpr const char* kAddItemActionName = "Add item";

    using Items = std::vector<std::shared_ptr<VLDrawItem>>;

    explicit VLDrawView(QWidget* parent = nullptr);
    ~VLDrawView() override;

    // --- State ---------------------------------------------------------------

    Items& objects() { return objects_; }
    const Items& objects() const { return objects_; }

    // The full-screen picture the editor shows behind the canvas (export only).
    const QImage& image() const { return image_; }
    void setImage(QImage image);

    const QColor& currentColor() const { return currentColor_; }
    void setCurrentColor(const QColor& color) { currentColor_ = color; }

    std::uint64_t mode() const { return mode_; }
    // Sets the tool's cursor; leaving any tool but the point tool forgets the
    // pressed point; choosing the emoji tool remembers the tool it replaces.
    void setMode(std::uint64_t mode);
    std::uint64_t previousMode() const { return previousMode_; }
    void setPreviousMode(std::uint64_t mode) { previousMode_ = mode; }

    std::uint64_t currentEmoji() const { return currentEmoji_; }
    // Also stores the index in the user defaults as the last emoji.
    void setCurrentEmoji(std::uint64_t emoji);

    const std::shared_ptr<VLDrawItem>& pressedItem() const { return pressedItem_; }
    void setPressedItem(std::shared_ptr<VLDrawItem> item) { pressedItem_ = std::move(item); }

    const VLRect& selectedRect() const { return selectedRect_; }
    // Posts "selectionChanged" with the new area.
    void setSelectedRect(const VLRect& rect);

    const VLRect& toolRect() const { return toolRect_; }
    void setToolRect(const VLRect& rect);

    VLPoint lastDragLocation() const { return lastDragLocation_; }
    // Also moves currentDragLocation there and makes toolRect empty at it.
    void setLastDragLocation(VLPoint point);
    VLPoint currentDragLocation() const { return currentDragLocation_; }
    void setCurrentDragLocation(VLPoint point);

    bool fade() const { return fade_; }
    void setFade(bool fade);
    bool showTextMarkers() const { return showTextMarkers_; }
    void setShowTextMarkers(bool show);
    bool filterPoints() const { return filterPoints_; }
    void setFilterPoints(bool filter) { filterPoints_ = filter; }
    bool dragging() const { return dragging_; }
    void setDragging(bool dragging) { dragging_ = dragging; }
    // Set by the editor while its comment pop-over is open.
    bool editingPoint() const { return editingPoint_; }
    void setEditingPoint(bool editing) { editingPoint_ = editing; }

    VLDrawViewDelegate* delegate() const { return delegate_; }
    void setDelegate(VLDrawViewDelegate* delegate) { delegate_ = delegate; }

    os::UndoManager& undoManager() { return undoManager_; }

    // The canvas's bounds in its own space: (0, 0, width, height).
    VLRect bounds() const;
    // The screen's scale factor: the widget's device pixel ratio unless set.
    double backingScaleFactor() const;
    void setBackingScaleFactor(std::optional<double> scale) { backingScale_ = scale; }

    // Where the copy command's confirmation goes (the application delegate's
    // status pop-up); none unless set. Not owned, and it must outlive the
    // copy's PNG encoding, after the canvas itself may be gone. The image goes
    // to the general pasteboard and the sound to the shared player.
    VLNotice* notice() const { return notice_; }
    void setNotice(VLNotice* notice) { notice_ = notice; }

    // --- Numbered points -----------------------------------------------------

    // The number of points (kind 2) in objects.
    std::size_t numberOfPoints() const;
    // The number of points before `item` in objects (0 when it is not there).
    std::size_t indexOfPoint(const VLDrawItem* item) const;
    // The point after `item` in list order; the first one when `item` is the
    // last point or not a point of the list; null when there are none.
    std::shared_ptr<VLDrawItem> nextToPressedItem(const VLDrawItem* item) const;

    // --- Drawing (model space, into a context set up over the canvas) --------

    // Paints the whole canvas, without its child widgets, into a painter in
    // the widget's own (Qt) coordinates.
    void drawRect(QPainter& painter);

    void drawRectangle(VLGraphicsContext& g, const VLRect& rect, const QColor& color) const;
    void drawOvalIn(VLGraphicsContext& g, const VLRect& rect, const QColor& color) const;
    void drawLineFrom(VLGraphicsContext& g, VLPoint from, VLPoint to, const QColor& color) const;
    void drawArrowFrom(VLGraphicsContext& g, VLPoint tail, VLPoint tip, const QColor& color) const;
    void drawText(VLGraphicsContext& g, const QString& text, const VLRect& rect, const QColor& color,
                  bool outlineBounds) const;
    void drawPoint(VLGraphicsContext& g, VLPoint origin, const QColor& color, const QString& number,
                   const VLRect& selectionFrame) const;
    void drawPointRectangle(VLGraphicsContext& g, const VLRect& rect) const;
    void drawEmoji(VLGraphicsContext& g, const VLDrawItem& item);
    void drawTextMarkers(VLGraphicsContext& g) const;
    void drawRoundRectangle(VLGraphicsContext& g, const VLRect& rect) const;

    // The arrow outline from A (tail) to B (tip), in model space; nullopt when
    // A and B coincide.
    static std::optional<QPainterPath> bezierPathWithArrowFromPoint(VLPoint a, VLPoint b, double tailWidth,
                                                                    double headWidth, double headLength);
    // The seven points of that arrow along the x axis.
    static void getAxisAlignedArrowPoints(VLPoint (&points)[7], double length, double tailWidth,
                                          double headWidth, double headLength);

    // --- Interaction ---------------------------------------------------------

    void mouseDown(VLPoint location);
    void mouseDragged(VLPoint location);
    void mouseUp(VLPoint location);
    // Ends the drag under way: nothing of this press is created, and its
    // further drags and its release are ignored.
    void cancelOperation();

    // The first point whose bounds hold `point` and which lies wholly inside
    // the area; other kinds are never hit.
    std::shared_ptr<VLDrawItem> findItemWithPoint(VLPoint point) const;
    // The earliest point with no comment (nil or empty).
    std::shared_ptr<VLDrawItem> lastPoint() const;
    // The undo action of every addition; registers no inverse.
    void removeLastItem(const std::shared_ptr<VLDrawItem>& item);
    // Appends without undo, notification or redisplay.
    void addObjectToList(std::shared_ptr<VLDrawItem> item) { objects_.push_back(std::move(item)); }

    QCursor currentCursor() const;

    // The text fields of the canvas (at most the one being typed, plus those
    // whose removal is pending).
    std::vector<VLTextField*> textFields() const;

    // Text-field delegate operations.
    void controlTextDidChange(VLTextField* field);
    bool textShouldEndEditing(VLTextField* field);

    // --- Export --------------------------------------------------------------

    // The canvas's own drawing at its bounds' size and the backing scale.
    QImage imageRepresentation();
    // The area of the screenshot with the annotations over the picture only
    // (source-atop), at the area's size times the backing scale.
    QImage croppedImageRepresentation();
    // The presentation image: the annotated area on a white card with the
    // list of comments and the logo.
    QImage formImage();
    // Closes every editor and puts formImage on the pasteboard as its PNG
    // (PictureCopy: made off the main thread); confirms it once there.
    void copy();
    // PNG or JPEG bytes without their Exif and GPS metadata, not re-encoded;
    // nullopt for anything else.
    static std::optional<std::vector<std::uint8_t>> dataByRemovingExif(std::span<const std::uint8_t> data);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // The canvas draws nothing for the keyboard focus: gaining or losing it
    // repaints nothing (Qt's default repaints the whole canvas, a screen).
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // What an item looked like when the item layer was drawn.
    struct ItemSnapshot {
        const VLDrawItem* item;
        std::uint64_t type;
        bool hidden;
        QRgb color;
        std::optional<QString> text;
        std::uint64_t emojiMode;
        VLPoint startPoint, endPoint;
        VLRect bounds, selectionFrame;
        bool operator==(const ItemSnapshot&) const = default;
    };
    // The items drawn once into an image, reused while none of them changes
    // (repaints during a drag redraw only the shape in progress).
    struct ItemLayer {
        std::vector<ItemSnapshot> items; // as last painted
        bool filterPoints = false;
        double scale = 0;
        double height = 0;
        bool current = false; // image and rect show `items`
        QRectF rect;          // in the widget's (Qt) coordinates
        QImage image;
    };

    void drawItems(VLGraphicsContext& g);
    // Draws the items from the layer and answers true, or answers false when
    // they must be drawn directly.
    bool drawItemsFromLayer(QPainter& painter);
    void drawShapeAndArea(VLGraphicsContext& g);
    // The rectangle (model space) that drawing `item` can touch.
    VLRect paintedExtent(const VLDrawItem& item) const;
    // The device pixels of `area` (whole pixels of the canvas at `scale`)
    // that the canvas's drawing can touch: empty when it leaves the area
    // untouched.
    QRect drawnPixelsWithin(const QRect& area, double scale) const;
    // What formImage is made of, taken from the canvas now; null when an
    // observer of "editCancel" closed the editor.
    std::shared_ptr<const VLFormParts> formParts();
    // formImage in two steps: the returned block composes what formParts
    // took, on any thread, the canvas gone or not. Empty as formParts is.
    std::function<QImage()> formMaker();
    // The same for formImage's PNG (the bytes pngData makes of it), made
    // without the card ever being whole in memory where its picture is
    // opaque.
    std::function<QByteArray()> formPNGMaker();
    // croppedImageRepresentation in two steps, as formMaker: what the canvas
    // draws over the area is rendered now, and the returned block (never
    // empty) gives it with the picture's pixels, on any thread.
    std::function<VLCrop()> croppedMaker();
    // The crop drawn as a whole: the picture, then the canvas's drawing over
    // all of it; for areas beyond the pixels' range.
    QImage croppedByDrawing(const VLRect& area);

    VLPoint modelPoint(const QPointF& widgetPoint) const;
    VLPoint modelPoint(const QMouseEvent& event) const;
    // Posts with the canvas as the object. An observer may destroy the
    // canvas (an editor closing): false then, and the caller must return at
    // once without touching a member.
    [[nodiscard]] bool post(const char* name, os::Value::Dictionary userInfo = {});
    os::Value::Dictionary areaInfo(const VLRect& rect) const;
    // False when an observer destroyed the canvas meanwhile.
    [[nodiscard]] bool addItemWithUndo(const std::shared_ptr<VLDrawItem>& item);
    void moveArea(VLPoint location);
    void dragPressedPoint(VLPoint location);
    std::shared_ptr<VLDrawItem> makeReleasedItem(bool& alive);
    void openTextField(const std::shared_ptr<VLDrawItem>& item);
    void removeTextField(VLTextField* field);
    static void logSelectedRect(const VLRect& rect);

    Items objects_;
    QImage image_;
    QColor currentColor_;
    std::uint64_t mode_ = VLDrawModeArea;
    std::uint64_t previousMode_ = VLDrawModeArea;
    std::uint64_t currentEmoji_ = 0;
    std::shared_ptr<VLDrawItem> pressedItem_;
    VLRect selectedRect_;
    VLRect toolRect_;
    VLPoint lastDragLocation_;
    VLPoint currentDragLocation_;
    bool fade_ = false;
    bool showTextMarkers_ = false;
    bool filterPoints_ = false;
    bool dragging_ = false;
    bool editingPoint_ = false;
    // Set by cancelOperation until the next press.
    bool pressCancelled_ = false;
    VLDrawViewDelegate* delegate_ = nullptr;
    os::UndoManager undoManager_;
    std::optional<double> backingScale_;
    VLNotice* notice_ = nullptr;
    QPointer<VLTextField> typingField_;
    ItemLayer itemLayer_;
};
