/*
 * Scopes a process activity: the constructor turns off sudden and automatic termination as its
 * options ask, then begins the activity, and end() turns them back on and ends it. The token
 * doubles as the active flag, and the factory operation begins its activity when made and ends it
 * when run.
 */
#include "kits/TallyKit/TLYActivity.h"

std::shared_ptr<TLYActivity> TLYActivity::beginActivity(std::string reason, std::uint64_t options)
{
    return std::make_shared<TLYActivity>(std::move(reason), options);
}

TLYActivity::TLYActivity(std::string reason, std::uint64_t options) : options_(options), reason_(std::move(reason))
{
    if (options_ & kSuddenTerminationDisabled)
        os::activity::disableSuddenTermination();
    if (options_ & kAutomaticTerminationDisabled)
        os::activity::disableAutomaticTermination(reason_);
    processInfoToken_ = os::activity::beginActivity(options_, reason_);
}

TLYActivity::~TLYActivity() { end(); }

void TLYActivity::end()
{
    // The token is null once ended, so a second end(), or the destructor after end(), does
    // nothing.
    if (!processInfoToken_)
        return;
    if (options_ & kSuddenTerminationDisabled)
        os::activity::enableSuddenTermination();
    if (options_ & kAutomaticTerminationDisabled)
        os::activity::enableAutomaticTermination(reason_);
    processInfoToken_->end();
    processInfoToken_.reset();
}

std::shared_ptr<TLYActivityOperation> TLYActivityOperation::operationByStartingActivityName(std::string name,
                                                                                         std::uint64_t options)
{
    return std::make_shared<TLYActivityOperation>(TLYActivity::beginActivity(std::move(name), options));
}
