#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "os/base/Clock.h"

// Our stand-in for the process information's activities and its sudden and
// automatic termination switches. Nothing here talks to the desktop: each
// switch is a counter of the holds taken on it, and an activity is a token
// that counts as live until it ends. main() reads the sudden-termination
// counter to let work that asked for it finish before the process exits.
namespace os::activity {

// The option bits of an activity, as the process information names them.
enum Options : std::uint64_t {
    kSuddenTerminationDisabled = 0x4000,
    kAutomaticTerminationDisabled = 0x8000,
    kBackground = 0xFF,
};

// A live activity; ending it (or destroying the last reference) drops it
// from the count. end() more than once does nothing.
class Token {
public:
    Token(std::uint64_t options, std::string reason);
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    void end();
    std::uint64_t options() const { return options_; }
    const std::string& reason() const { return reason_; }

private:
    std::uint64_t options_;
    std::string reason_;
    bool ended_ = false;
};

std::shared_ptr<Token> beginActivity(std::uint64_t options, std::string reason);
// Activities begun and not ended yet.
std::int64_t liveActivityCount();

// Each disable is one hold; enable releases one. Releasing more than was held
// is ignored, so the counters never go below zero.
void disableSuddenTermination();
void enableSuddenTermination();
void disableAutomaticTermination(const std::string& reason);
void enableAutomaticTermination(const std::string& reason);
std::int64_t suddenTerminationHolds();
std::int64_t automaticTerminationHolds();

// Waits on the real clock until no hold on sudden termination is left or
// `timeout` has passed; true when none is left.
bool waitUntilSuddenTerminationEnabled(Seconds timeout);

} // namespace os::activity
