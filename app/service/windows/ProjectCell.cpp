/*
 * Paints one row of the project list: a coloured circle with the name's first letter, or an image
 * for the public entry, then the name elided in the middle. ProjectCellDelegate asks its callback
 * for the cell of each row at every paint and draws it into the row's rect, at a fixed row height.
 */
#include "app/service/windows/ProjectCell.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

namespace {

QFont cellFont(int size, QFont::Weight weight)
{
    // Pixel size rather than point size, so the text keeps its size whatever the screen's dots per
    // inch.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

} // namespace

QString ProjectCell::firstGrapheme(const QString& text)
{
    if (text.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // A grapheme can span several code units, such as a letter with a combining accent; when no
    // boundary is found, the whole text is used.
    const qsizetype end = finder.toNextBoundary();
    return text.left(end > 0 ? end : text.size());
}

void ProjectCell::appleProjectName(const QString& name)
{
    avatarColor_ = QColor::fromRgbF(0.3F, 0.75F, 0.45F, 1.0F); // green until the project's colour is set
    avatarLetter_ = firstGrapheme(name);
    projectName_ = name;
    // Clearing the flag makes paint draw the coloured circle with the letter.
    showsAvatarImage_ = false;
}

void ProjectCell::setPublicEntry(const QString& name, const QImage& avatar)
{
    projectName_ = name;
    avatarLetter_.clear();
    avatarImage_ = avatar;
    showsAvatarImage_ = true;
}

void ProjectCell::setSelected(bool selected, const QColor& background)
{
    backgroundColor_ = selected ? background : QColor(Qt::transparent);
    nameColor_ = selected ? QColor(Qt::white) : QColor::fromRgbF(88 / 255.0F, 88 / 255.0F, 88 / 255.0F, 1.0F);
}

void ProjectCell::paint(QPainter& painter, const QRect& rect) const
{
    // The save and restore keep this cell's pen, font and hints from leaking into the view's
    // painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect, backgroundColor_);
    // The avatar sits 10 px from the left and is centred vertically: its top is (row height −
    // kAvatarSize) / 2 below the row's top.
    const QRectF avatar(rect.left() + 10, rect.top() + (rect.height() - kAvatarSize) / 2.0, kAvatarSize, kAvatarSize);
    // An image entry with a null image draws nothing in the avatar spot.
    if (showsAvatarImage_ && !avatarImage_.isNull()) {
        painter.drawImage(avatar, avatarImage_);
    } else if (!showsAvatarImage_) {
        QPainterPath circle;
        circle.addEllipse(avatar);
        painter.fillPath(circle, avatarColor_);
        painter.setPen(Qt::white);
        painter.setFont(cellFont(12, QFont::DemiBold));
        painter.drawText(avatar, Qt::AlignCenter, avatarLetter_);
    }
    painter.setPen(nameColor_);
    painter.setFont(cellFont(13, QFont::Normal));
    // The name keeps a 10 px gap after the avatar and 10 px before the right edge, hence the 20.
    const QRectF text(avatar.right() + 10, rect.top(), rect.right() - avatar.right() - 20, rect.height());
    painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(projectName_, Qt::ElideMiddle, static_cast<int>(text.width())));
    painter.restore();
}

ProjectCellDelegate::ProjectCellDelegate(CellForRow cellForRow, QObject* parent)
    : QStyledItemDelegate(parent), cellForRow_(std::move(cellForRow))
{
}

void ProjectCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    cellForRow_(index.row()).paint(*painter, option.rect);
}

QSize ProjectCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // Only the height is fixed; the width follows the view.
    return QSize(option.rect.width(), ProjectCell::kRowHeight);
}
