#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "os/base/Operation.h"
#include "os/base/ProcessActivity.h"

// An activity of the process that holds off sudden (0x4000) and automatic
// (0x8000) termination while it lasts, over the process's counted
// activities. Ends at end() or destruction, once.
class TLYActivity {
public:
    static constexpr std::uint64_t kSuddenTerminationDisabled = os::activity::kSuddenTerminationDisabled;
    static constexpr std::uint64_t kAutomaticTerminationDisabled = os::activity::kAutomaticTerminationDisabled;

    static std::shared_ptr<TLYActivity> beginActivity(std::string reason, std::uint64_t options);
    TLYActivity(std::string reason, std::uint64_t options);
    ~TLYActivity();
    TLYActivity(const TLYActivity&) = delete;
    TLYActivity& operator=(const TLYActivity&) = delete;

    void end();

    std::uint64_t options() const { return options_; }
    const std::string& reason() const { return reason_; }
    bool isActive() const { return processInfoToken_ != nullptr; }
    // Background tasks do not exist on this platform.
    std::uint64_t backgroundTaskIdentifier() const { return 0; }

private:
    std::shared_ptr<os::activity::Token> processInfoToken_;
    std::uint64_t options_;
    std::string reason_;
};

// An operation whose activity begins when it is made and ends when it runs:
// made dependent on the work it covers, it keeps the process alive until
// that work is done.
class TLYActivityOperation final : public os::Operation {
public:
    static std::shared_ptr<TLYActivityOperation> operationByStartingActivityName(std::string name,
                                                                                 std::uint64_t options);
    explicit TLYActivityOperation(std::shared_ptr<TLYActivity> activity) : activity_(std::move(activity)) {}

    const std::shared_ptr<TLYActivity>& activity() const { return activity_; }
    void main() override { activity_->end(); }

private:
    std::shared_ptr<TLYActivity> activity_;
};
