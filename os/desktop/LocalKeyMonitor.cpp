#include "os/desktop/LocalKeyMonitor.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QWidget>
#include <QWindow>

namespace os::desktop {

LocalKeyMonitor::LocalKeyMonitor(QWidget& window, Handler handler)
    : window_(&window), handler_(std::move(handler))
{
    QCoreApplication::instance()->installEventFilter(this);
}

LocalKeyMonitor::~LocalKeyMonitor()
{
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

QString LocalKeyMonitor::describe(const QKeyEvent& event)
{
    return QStringLiteral("%1 (code 0x%2, modifiers 0x%3)")
        .arg(QKeySequence(event.key()).toString(), QString::number(event.key(), 16),
             QString::number(event.modifiers().toInt(), 16));
}

bool LocalKeyMonitor::eventFilter(QObject* watched, QEvent* event)
{
    // The window system hands a press to the top-level's QWindow first; the
    // widgets get it from there. Watching only that object sees each press once.
    if (event->type() != QEvent::KeyPress || !watched->isWindowType() || window_.isNull())
        return false;
    if (watched != window_->windowHandle())
        return false;
    return handler_ && handler_(*static_cast<QKeyEvent*>(event));
}

} // namespace os::desktop
