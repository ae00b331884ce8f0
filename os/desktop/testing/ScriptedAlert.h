#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "os/desktop/Alert.h"

namespace os::desktop::testing {

// An alert that answers from a script: each run takes the next queued answer
// (the default button when none is left) and records what it was shown.
// `whileShown` runs inside each run, where a real alert would wait.
// Installs itself as the shared alert for its lifetime.
class ScriptedAlert final : public Alert {
public:
    ScriptedAlert() : previous_(Alert::setShared(this)) {}
    ~ScriptedAlert() override { Alert::setShared(previous_); }
    ScriptedAlert(const ScriptedAlert&) = delete;
    ScriptedAlert& operator=(const ScriptedAlert&) = delete;

    void answer(Response response) { answers_.push_back(response); }

    Response runModal(const AlertContent& content) override
    {
        shown.push_back(content);
        if (whileShown)
            whileShown();
        if (answers_.empty())
            return DefaultReturn;
        const Response response = answers_.front();
        answers_.pop_front();
        return response;
    }

    std::vector<AlertContent> shown;
    std::function<void()> whileShown;

private:
    std::deque<Response> answers_;
    Alert* previous_;
};

} // namespace os::desktop::testing
