#pragma once

#include <optional>

#include <QColor>
#include <QWidget>

#include "os/base/Value.h"
#include "os/desktop/DropReader.h"

class VLDragView;

// Told what a drop zone receives.
class VLDragViewDelegate {
public:
    virtual ~VLDragViewDelegate() = default;
    // An acceptable drag of files entered the zone.
    virtual void viewDidBeginDrag(VLDragView& view) = 0;
    // The drag left the zone or was dropped.
    virtual void viewDidEndDrag(VLDragView& view) = 0;
    // File path strings, or one PNG data value.
    virtual void viewDidDropFiles(VLDragView& view, const os::Value::Array& items) = 0;
};

// A drop zone for picture files (any number), picture data and links to
// pictures (see os::desktop::DropReader), coloured while an accepted drag is
// over it. The drag source owns the pointer on X11, so the zone sets no cursor.
// Views inside the zone take no drops of their own: a drop anywhere over them
// reaches the zone, and its colour is painted over them, at `alphaValue`.
class VLDragView : public QWidget {
public:
    // Red 55, green 125 (of 255), blue 1.0 while a drag is over the zone; white
    // 250 at rest.
    static QColor dragColor();
    static QColor restingColor();

    explicit VLDragView(QWidget* parent = nullptr);

    void setDelegate(VLDragViewDelegate* delegate) { delegate_ = delegate; }
    // Colour the zone while a drag is over it (on after creation).
    bool indicateDrag() const { return indicateDrag_; }
    void setIndicateDrag(bool indicate) { indicateDrag_ = indicate; }
    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color);
    // The opacity of the zone's colour over what it holds (1 after creation).
    double alphaValue() const { return alphaValue_; }
    void setAlphaValue(double alpha);
    bool isDragging() const { return dragging_; }
    // Where the colour is painted, in the zone's coordinates (all of it when
    // none is set): a panel keeps its own buttons clear of it.
    void setColorArea(std::optional<QRect> area);

    os::desktop::DropReader& reader() { return reader_; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    // Every end of a drag over the zone: the resting colour, the delegate told.
    void dragEnded();

    VLDragViewDelegate* delegate_ = nullptr;
    bool indicateDrag_ = true;
    bool dragging_ = false;
    QColor backgroundColor_;
    double alphaValue_ = 1.0;
    std::optional<QRect> colorArea_;
    // Paints the colour above the children; mouse events pass through it.
    QWidget* overlay_ = nullptr;
    os::desktop::DropReader reader_;
};
