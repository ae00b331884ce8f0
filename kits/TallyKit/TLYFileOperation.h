#pragma once

#include <functional>

#include "os/base/Operation.h"

// The base of the file operations whose outcome the engine acts on: the
// finish handler runs on the operation's own thread as its last step, so the
// operations that depend on it already see what it did (a file deleted
// before the next one is written, in the order a restart expects).
class TLYFileOperation : public os::Operation {
public:
    using FinishHandler = std::function<void(const TLYFileOperation& operation)>;

    void setFinishHandler(FinishHandler handler) { finishHandler_ = std::move(handler); }
    // True when the operation did its work in full.
    bool succeeded() const { return succeeded_; }

    void main() final
    {
        succeeded_ = perform();
        if (finishHandler_)
            finishHandler_(*this);
    }

protected:
    virtual bool perform() = 0;

private:
    FinishHandler finishHandler_;
    bool succeeded_ = false;
};
