#pragma once

#include "app/widgets/INWindowBackgroundView.h"

// The bottom bar: the background for the bottom edge, then its drawing block.
class INBottomBarView : public INWindowBackgroundView {
public:
    using INWindowBackgroundView::INWindowBackgroundView;

protected:
    void paintEvent(QPaintEvent* event) override;
};
