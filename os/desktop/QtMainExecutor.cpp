#include "os/desktop/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include "os/base/DispatchQueue.h"

namespace os::desktop {
namespace {

class QtMainExecutor final : public os::MainExecutor {
public:
    explicit QtMainExecutor(QCoreApplication* app) : app_(app) {}

    void post(os::Block work) override
    {
        // Queued invocations on one receiver are delivered in posting order.
        // After the application object is gone nothing runs them any more.
        if (QCoreApplication* app = app_.data())
            QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }

private:
    QPointer<QCoreApplication> app_;
};

} // namespace

void installQtMainExecutor()
{
    os::setMainExecutor(std::make_shared<QtMainExecutor>(QCoreApplication::instance()));
}

} // namespace os::desktop
