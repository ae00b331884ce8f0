#include "os/desktop/ScriptRunner.h"

namespace os::desktop {
namespace {

constexpr const char* kUnavailableMessage = "Application scripts cannot run on this desktop";
// A generic failure: there is no finer cause to report.
constexpr int kUnavailableNumber = -1;

class UnavailableScriptRunner final : public ScriptRunner {
public:
    ScriptResult execute(std::string_view /*source*/) override
    {
        return {{},
                Value::dictionary({{ScriptResult::kErrorMessageKey, kUnavailableMessage},
                                   {ScriptResult::kErrorNumberKey, kUnavailableNumber}})};
    }
};

} // namespace

std::unique_ptr<ScriptRunner> makeUnavailableScriptRunner()
{
    return std::make_unique<UnavailableScriptRunner>();
}

} // namespace os::desktop
