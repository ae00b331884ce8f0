#pragma once

#include <optional>

#include <QColor>
#include <QCursor>
#include <QString>
#include <QWidget>

class VLBaseHoverView;

// Told when the mouse enters or leaves a hover view.
class VLBaseHoverViewDelegate {
public:
    virtual ~VLBaseHoverViewDelegate() = default;
    virtual void mouseEnter(VLBaseHoverView& view) = 0;
    virtual void mouseExit(VLBaseHoverView& view) = 0;
};

// A view filled with its hover colour while the mouse is over it (unless hover
// is disabled), else with its background colour; it shows a cursor while the
// mouse is over it and may be clicked. Main thread only.
class VLBaseHoverView : public QWidget {
public:
    explicit VLBaseHoverView(QWidget* parent = nullptr);

    QColor hoverColor() const { return hoverColor_; }
    void setHoverColor(const QColor& color);
    bool disableHover() const { return disableHover_; }
    void setDisableHover(bool disable);
    QString hoverHint() const { return hoverHint_; }
    void setHoverHint(const QString& hint) { hoverHint_ = hint; }
    std::optional<QCursor> cursorOverView() const { return cursor_; }
    void setCursorOverView(std::optional<QCursor> cursor);
    void setDelegate(VLBaseHoverViewDelegate* delegate) { delegate_ = delegate; }
    bool isHovered() const { return hovered_; }
    // Runs on a left click inside the view.
    void setClicked(std::function<void()> clicked) { clicked_ = std::move(clicked); }

    // The colour the view fills itself with now.
    QColor fillColor() const;
    // Enters or exits at once by whether the mouse is inside the view.
    void updateTrackingAreas();
    void mouseEntered();
    void mouseExited();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QColor hoverColor_;
    bool disableHover_ = false;
    bool hovered_ = false;
    QString hoverHint_;
    std::optional<QCursor> cursor_;
    VLBaseHoverViewDelegate* delegate_ = nullptr;
    std::function<void()> clicked_;
};
