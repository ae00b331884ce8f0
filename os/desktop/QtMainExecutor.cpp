#include "os/desktop/QtMainExecutor.h"

#include <mutex>

#include <QCoreApplication>
#include <QMetaObject>

#include "os/base/DispatchQueue.h"

namespace os::desktop {
namespace {

// The application object that main-queue blocks are posted to, cleared by a
// post routine at the start of its destructor. Posting holds the same mutex,
// so no thread can post to an application that is being destroyed; blocks
// posted after that are dropped.
std::mutex applicationMutex;
QCoreApplication* application = nullptr;

void forgetApplication()
{
    std::lock_guard lock(applicationMutex);
    application = nullptr;
}

class QtMainExecutor final : public os::MainExecutor {
public:
    void post(os::Block work) override
    {
        // Queued invocations on one receiver are delivered in posting order.
        std::lock_guard lock(applicationMutex);
        if (application != nullptr)
            QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
    }
};

} // namespace

void installQtMainExecutor()
{
    {
        std::lock_guard lock(applicationMutex);
        application = QCoreApplication::instance();
    }
    qAddPostRoutine(forgetApplication);
    os::setMainExecutor(std::make_shared<QtMainExecutor>());
}

} // namespace os::desktop
