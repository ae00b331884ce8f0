// drag-source FILE ACTIONS: a window at (100, 100) that, when pressed, drags
// FILE as a file URL offering ACTIONS (a Qt::DropActions number), as a file
// manager does. It prints "ready" once its window is on the screen and
// "result N" with the action the drop answered.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace {

class DragSource final : public QWidget {
public:
    DragSource(QString file, Qt::DropActions actions) : file_(std::move(file)), actions_(actions) {}

protected:
    void mousePressEvent(QMouseEvent*) override
    {
        auto* drag = new QDrag(this);
        auto* mime = new QMimeData;
        mime->setUrls({QUrl::fromLocalFile(file_)});
        drag->setMimeData(mime);
        const Qt::DropAction proposed = actions_.testFlag(Qt::MoveAction) ? Qt::MoveAction : Qt::CopyAction;
        std::printf("result %d\n", static_cast<int>(drag->exec(actions_, proposed)));
        std::fflush(stdout);
    }

private:
    QString file_;
    Qt::DropActions actions_;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: drag-source FILE ACTIONS\n");
        return 2;
    }
    DragSource window(QString::fromLocal8Bit(argv[1]), Qt::DropActions(QString(argv[2]).toInt()));
    window.setGeometry(100, 100, 200, 200);
    window.show();
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (window.windowHandle() != nullptr && window.windowHandle()->isExposed()) {
            ready.stop();
            std::printf("ready\n");
            std::fflush(stdout);
        }
    });
    ready.start(20);
    return QApplication::exec();
}
