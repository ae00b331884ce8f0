#pragma once

#include <QScrollArea>

class MMScroller;

// A scroll area whose vertical scroller lies over its content, 15 points wide
// along the right edge, instead of taking room beside it.
class MMScrollView : public QScrollArea {
public:
    explicit MMScrollView(QWidget* parent = nullptr);

    MMScroller* verticalScroller() const { return scroller_; }
    // Lays out the content over the whole bounds and the scroller above it.
    void tile();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    MMScroller* scroller_;
};
