#include "kits/TallyKit/Tally.h"

#include <mutex>

// For now the class methods only hand each event to the recorder; the event
// queue, its log files and their upload come with the analytics engine, which
// will record here.
namespace {

std::mutex recorderMutex;

Tally::Recorder& recorder()
{
    static Tally::Recorder instance;
    return instance;
}

// A copy taken under the lock, so a recorder may itself log or be replaced
// while it runs.
Tally::Recorder currentRecorder()
{
    std::lock_guard lock(recorderMutex);
    return recorder();
}

} // namespace

void Tally::logCustomEventWithName(const std::string& name, const os::Value::Dictionary& customAttributes)
{
    if (const Recorder current = currentRecorder(); current.customEvent)
        current.customEvent(name, customAttributes);
}

void Tally::logLoginWithMethod(const std::string& method, bool success, const os::Value::Dictionary& customAttributes)
{
    if (const Recorder current = currentRecorder(); current.login)
        current.login(method, success, customAttributes);
}

Tally::Recorder Tally::setRecorder(Recorder replacement)
{
    std::lock_guard lock(recorderMutex);
    Recorder previous = std::move(recorder());
    recorder() = std::move(replacement);
    return previous;
}
