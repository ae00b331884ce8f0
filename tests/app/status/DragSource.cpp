// drag-source FILE ACTIONS [with-png]: a window at (100, 100) that, when
// pressed, drags FILE as a file URL offering ACTIONS (a Qt::DropActions
// number), as a file manager does; a FILE beginning with "http" is dragged as
// a link, as a browser does, and "with-png" adds the file's bytes as
// image/png. It prints "ready" once its window is on the screen and "result N"
// with the action the drop answered.
#include <QApplication>
#include <QDrag>
#include <QFile>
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
    DragSource(QString file, Qt::DropActions actions, bool withPng)
        : file_(std::move(file)), actions_(actions), withPng_(withPng)
    {
    }

protected:
    void mousePressEvent(QMouseEvent*) override
    {
        auto* drag = new QDrag(this);
        auto* mime = new QMimeData;
        mime->setUrls({file_.startsWith("http") ? QUrl(file_) : QUrl::fromLocalFile(file_)});
        if (withPng_) {
            QFile bytes(file_);
            if (bytes.open(QIODevice::ReadOnly))
                mime->setData("image/png", bytes.readAll());
        }
        drag->setMimeData(mime);
        const Qt::DropAction proposed = actions_.testFlag(Qt::MoveAction) ? Qt::MoveAction : Qt::CopyAction;
        std::printf("result %d\n", static_cast<int>(drag->exec(actions_, proposed)));
        std::fflush(stdout);
    }

private:
    QString file_;
    Qt::DropActions actions_;
    bool withPng_;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 3 && !(argc == 4 && QString(argv[3]) == "with-png")) {
        std::fprintf(stderr, "usage: drag-source FILE ACTIONS [with-png]\n");
        return 2;
    }
    DragSource window(QString::fromLocal8Bit(argv[1]), Qt::DropActions(QString(argv[2]).toInt()), argc == 4);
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
