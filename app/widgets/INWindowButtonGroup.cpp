/*
 * Keeps one roll-over group per identifier for the whole process, counting how many of the group's
 * buttons hold the mouse. Enter, leave and reset all go through setNumberOfCaptures, which clamps
 * the count at zero and posts the update notification only on a real change.
 */
#include "app/widgets/INWindowButtonGroup.h"

#include <map>
#include <memory>

#include "os/base/NotificationCenter.h"

INWindowButtonGroup& INWindowButtonGroup::groupWithIdentifier(const std::string& identifier)
{
    // Each group sits behind its own unique_ptr, so references handed out stay valid while the map
    // grows.
    static auto* groups = new std::map<std::string, std::unique_ptr<INWindowButtonGroup>>();
    const std::string key = identifier.empty() ? kDefaultIdentifier : identifier;
    std::unique_ptr<INWindowButtonGroup>& group = (*groups)[key];
    if (!group)
        group = std::make_unique<INWindowButtonGroup>(key);
    return *group;
}

void INWindowButtonGroup::didCaptureMousePointer()
{
    setNumberOfCaptures(numberOfCaptures_ + 1);
}

void INWindowButtonGroup::didReleaseMousePointer()
{
    setNumberOfCaptures(numberOfCaptures_ - 1);
}

void INWindowButtonGroup::resetMouseCaptures()
{
    setNumberOfCaptures(0);
}

void INWindowButtonGroup::setNumberOfCaptures(int count)
{
    // Clamping turns a release at zero into a no-op: 0 − 1 gives −1, clamped to 0, equal to the
    // old count, so nothing is posted.
    count = count < 0 ? 0 : count;
    if (count == numberOfCaptures_)
        return;
    numberOfCaptures_ = count;
    os::NotificationCenter::defaultCenter().post(kDidUpdateRolloverStateNotification, this);
}
