#pragma once

#include <memory>

#include <QLineEdit>

#include "app/editor/VLDrawItem.h"

// The in-place field over a text item being typed: its own glyphs are
// invisible (the canvas draws the item), and it refers to the item it edits.
class VLTextField : public QLineEdit {
public:
    VLTextField(std::shared_ptr<VLDrawItem> item, QWidget* parent);

    const std::shared_ptr<VLDrawItem>& representedObject() const { return item_; }

    // Makes the field as wide as its text (plus room for the caret).
    void sizeToFit();

private:
    std::shared_ptr<VLDrawItem> item_;
};
