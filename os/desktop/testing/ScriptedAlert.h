#pragma once

#include <deque>
#include <functional>
#include <utility>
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

    // The next answer, with the suppression box checked or not (where the
    // alert has one).
    void answer(Response response, bool checkSuppression = false)
    {
        answers_.push_back({response, checkSuppression});
    }

    Response runModal(const AlertContent& content) override
    {
        shown.push_back(content);
        if (whileShown)
            whileShown();
        suppressionChecked_ = false;
        if (answers_.empty())
            return DefaultReturn;
        const auto [response, suppress] = answers_.front();
        answers_.pop_front();
        suppressionChecked_ = suppress && content.showsSuppressionButton;
        return response;
    }

    std::vector<AlertContent> shown;
    std::function<void()> whileShown;

private:
    std::deque<std::pair<Response, bool>> answers_;
    Alert* previous_;
};

} // namespace os::desktop::testing
