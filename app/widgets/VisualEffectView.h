#pragma once

#include <QWidget>

// Our stand-in for the system's visual-effect view. X11 offers no blur behind
// windows, so the class does not exist here (classExists() is false) unless a
// test says otherwise; then it paints its material as a tint.
class VisualEffectView : public QWidget {
public:
    static constexpr int kMaterialLight = 1;
    static constexpr int kMaterialDark = 2;

    static bool classExists();
    static void setClassExists(bool exists);

    explicit VisualEffectView(QWidget* parent = nullptr);

    int material() const { return material_; }
    void setMaterial(int material);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int material_ = 0;
};
