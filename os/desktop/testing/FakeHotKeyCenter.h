#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/desktop/HotKeyCenter.h"

namespace os::desktop::testing {

// A hot-key centre that records what is registered and presses hot keys on
// request. A combination given to refuse() fails to register, as one held by
// another program does.
class FakeHotKeyCenter final : public HotKeyCenter {
public:
    bool registerHotKey(const std::string& identifier, HotKeyCombo combo, Action action) override
    {
        registered_.erase(identifier);
        calls_.push_back("register " + identifier);
        for (const auto& [other, held] : registered_)
            if (held.combo == combo)
                return false;
        if (refused_.contains({combo.keyCode, combo.modifierFlags}))
            return false;
        registered_.emplace(identifier, Registration{combo, std::move(action)});
        return true;
    }
    void unregisterHotKey(const std::string& identifier) override
    {
        calls_.push_back("unregister " + identifier);
        registered_.erase(identifier);
    }
    std::optional<HotKey> hotKeyWithIdentifier(const std::string& identifier) const override
    {
        const auto found = registered_.find(identifier);
        if (found == registered_.end())
            return std::nullopt;
        return HotKey{identifier, found->second.combo};
    }

    void suspend() override
    {
        calls_.push_back("suspend");
        ++suspended_;
    }
    void resume() override
    {
        calls_.push_back("resume");
        if (suspended_ > 0)
            --suspended_;
    }
    bool isSuspended() const override { return suspended_ > 0; }

    // Runs the action of the hot key of `identifier`; false when none is
    // registered or the centre is suspended.
    bool press(const std::string& identifier)
    {
        const auto found = registered_.find(identifier);
        if (found == registered_.end() || suspended_ > 0)
            return false;
        const Action action = found->second.action;
        if (action)
            action();
        return true;
    }
    void refuse(HotKeyCombo combo) { refused_.insert({combo.keyCode, combo.modifierFlags}); }

    // "register <identifier>", "unregister <identifier>", "suspend" and
    // "resume", in order.
    const std::vector<std::string>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }
    std::size_t count() const { return registered_.size(); }

private:
    struct Registration {
        HotKeyCombo combo;
        Action action;
    };
    std::map<std::string, Registration> registered_;
    std::set<std::pair<int, std::uint32_t>> refused_;
    std::vector<std::string> calls_;
    int suspended_ = 0;
};

} // namespace os::desktop::testing
