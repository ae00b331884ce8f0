/*
 * Holds one content widget inside a transparent tool window. The outer layout, with no margins,
 * holds contentView_; contentView_'s own layout holds whatever setContent puts there.
 */
#include "app/shell/ActionController.h"

#include <QVBoxLayout>

#include "app/widgets/ViewColors.h"

ActionController::ActionController(QWidget* parent) : TransparentWindow(parent), contentView_(new QWidget(this))
{
    // Not an application window of its own: no task-bar entry.
    setWindowFlag(Qt::Tool);
    setBackgroundColor(*contentView_, Qt::transparent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(contentView_);
    auto* contentLayout = new QVBoxLayout(contentView_);
    contentLayout->setContentsMargins(0, 0, 0, 0);
}

void ActionController::setContent(QWidget* content)
{
    QLayout* layout = contentView_->layout();
    // takeAt(0) repeats until the layout is empty. Old widgets are deleted later from the event
    // loop, not at once.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget())
            old->deleteLater();
        delete item;
    }
    // Null content leaves the content view empty.
    if (content != nullptr)
        layout->addWidget(content);
}
