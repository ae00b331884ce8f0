#pragma once

#include <QPointer>
#include <QWidget>

class QScreen;

// The full-screen window that an editor of one screen is shown in. Each
// screen keeps one stage between captures, with its native window and the
// backing store its editor is painted into (33 MB at 4K, whose pages go back
// to the system after an idle while): a capture then puts its new editor into
// a window that is ready instead of making both anew. While
// the kept stage still holds an earlier capture's editor, a new editor of that
// screen gets a stage of its own, which goes when that editor goes.
//
// A stage holds one editor, as its only child, filling it. It shows while its
// editor is in full screen, and passes a close from the window manager on to
// the editor. Main thread only.
class EditorStage final : public QWidget {
public:
    // A stage of `screen` that holds no editor, covering the screen: the one
    // opened ahead for it, else the screen's kept stage when that is free.
    static EditorStage* vacantStage(QScreen& screen);

    // For a capture of `screen` about to be made: asks the X server for the
    // screen's picture, then maps a vacant stage of the screen with its
    // painting held back. The window manager takes the window on while the
    // editor is built and the picture comes; the editor that takes the stage
    // next presents it, and only then is anything painted. The picture is
    // asked for first, so the stage is not in it.
    static void openAhead(QScreen& screen);

    // Makes `screen`'s kept stage ahead of its first capture: its native
    // window, without the backing store, which the first capture makes.
    static void prepare(QScreen& screen);

    // Once no stage has held an editor for a while (30 s) this is called: the
    // pages of the kept stages' backing stores and of the screen pictures'
    // segments that nothing holds are given back (the windows and segments
    // stay, ready), other stages go, and the heap is trimmed. An idle
    // application keeps no screen-sized memory; the next capture gives the
    // pages anew. Nothing while an editor is open.
    static void giveBackIdleMemory();

    ~EditorStage() override;

    QScreen* stageScreen() const { return screen_; }
    QWidget* editor() const { return editor_; }
    // `editor`, a child of this stage, is its editor until it is destroyed.
    void hold(QWidget& editor);

    // Covers the stage's screen in full screen with its editor, and leaves it.
    void present();
    void dismiss();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    EditorStage(QScreen& screen, bool kept);
    void vacate();
    void screenRemoved();
    // Gives back its backing store's pages, keeping the store; false where
    // they cannot go alone.
    bool giveBackStorePages();

    QPointer<QScreen> screen_;
    // The screen it was made for, also while that screen is being destroyed.
    const QScreen* key_;
    QPointer<QWidget> editor_;
    bool kept_;
    bool openedAhead_ = false;
    // Its backing store's pages were given back.
    bool emptied_ = false;
};
