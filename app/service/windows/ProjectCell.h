#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QStyledItemDelegate>

// One row of the upload window's project list: a round avatar (a letter on
// the project's colour, or the public entry's picture) and the project's
// name. The list paints each visible row through a cell made for it, so a
// list of thousands of projects costs no widget a row.
class ProjectCell {
public:
    static constexpr int kRowHeight = 36;
    static constexpr int kAvatarSize = 24;

    // Fills the avatar from the name: the letter is the name's first
    // grapheme (empty for an empty name), shown instead of the picture.
    void appleProjectName(const QString& name);
    // The public entry: its picture, its name, no letter.
    void setPublicEntry(const QString& name, const QImage& avatar);

    QString projectName() const { return projectName_; }
    QString avatarLetter() const { return avatarLetter_; }
    bool showsAvatarImage() const { return showsAvatarImage_; }
    QColor avatarColor() const { return avatarColor_; }
    void setAvatarColor(const QColor& color) { avatarColor_ = color; }
    QColor backgroundColor() const { return backgroundColor_; }
    QColor nameColor() const { return nameColor_; }
    // Selected rows: a white name on `background`; others: clear, white 88.
    void setSelected(bool selected, const QColor& background);

    void paint(QPainter& painter, const QRect& rect) const;

    // The first user-perceived character of `text`.
    static QString firstGrapheme(const QString& text);

private:
    QString projectName_;
    QString avatarLetter_;
    QImage avatarImage_;
    bool showsAvatarImage_ = false;
    QColor avatarColor_;
    QColor backgroundColor_ = Qt::transparent;
    QColor nameColor_;
};

// The list's painter: makes each row's cell from the controller's table.
class ProjectCellDelegate final : public QStyledItemDelegate {
public:
    using CellForRow = std::function<ProjectCell(int row)>;
    ProjectCellDelegate(CellForRow cellForRow, QObject* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    CellForRow cellForRow_;
};
