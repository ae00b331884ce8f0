#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

class EditorHost;

// Controls a pop-up window: the status icon's active look goes off when the
// window loses the focus while visible, is cancelled with Escape, or closes.
// Main thread only.
class MainController : public QObject {
public:
    // The pop-up-menu window level.
    static constexpr int kPopUpMenuWindowLevel = 101;

    MainController(EditorHost& host, QWidget& window);
    ~MainController() override;

    QWidget* window() const { return window_; }
    int level() const { return level_; }

    void windowDidLoad();
    void windowDidResignKey();
    void cancelOperation();
    void windowWillClose();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    EditorHost& host_;
    QPointer<QWidget> window_;
    int level_ = 0;
};
