#pragma once

#include <deque>
#include <string>
#include <vector>

#include "os/desktop/ScriptRunner.h"

namespace os::desktop::testing {

// A script runner that records every source it is given and answers with the
// results queued in `answers`, in order; once they run out, with an empty
// result and no error.
class FakeScriptRunner final : public ScriptRunner {
public:
    std::deque<ScriptResult> answers;
    std::vector<std::string> sources;

    ScriptResult execute(std::string_view source) override
    {
        sources.emplace_back(source);
        if (answers.empty())
            return {};
        ScriptResult answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
};

} // namespace os::desktop::testing
