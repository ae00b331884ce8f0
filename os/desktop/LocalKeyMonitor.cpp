#include "os/desktop/LocalKeyMonitor.h"

#include <algorithm>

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

bool LocalKeyMonitor::typesText(const QKeyEvent& event)
{
    if (event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier))
        return false;
    const QString text = event.text();
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
}

QString LocalKeyMonitor::describe(const QKeyEvent& event)
{
    // What the user types is theirs: a comment, a text item, a password.
    if (typesText(event))
        return QStringLiteral("a text key");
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
