#pragma once

#include <string>

// Counts how many buttons of a roll-over group the mouse is over, so that the
// whole group shows its roll-over images together. Groups live for the
// process, one per identifier. Every change of the count is posted as
// kDidUpdateRolloverStateNotification with the group as object. Main thread
// only.
class INWindowButtonGroup {
public:
    static constexpr const char* kDidUpdateRolloverStateNotification =
        "INWindowButtonGroupDidUpdateRolloverStateNotification";
    // The group of buttons made without an identifier.
    static constexpr const char* kDefaultIdentifier = "com.vorlane.kestrin.INWindowButtonGroup.default";

    // The group of `identifier` (the default group when empty), made on first use.
    static INWindowButtonGroup& groupWithIdentifier(const std::string& identifier);

    const std::string& identifier() const { return identifier_; }
    int numberOfCaptures() const { return numberOfCaptures_; }
    bool shouldDisplayRollOver() const { return numberOfCaptures_ > 0; }

    // The mouse entered or left one of the group's buttons. The count never
    // goes below zero: a leave without its enter (after a reset) is ignored.
    void didCaptureMousePointer();
    void didReleaseMousePointer();
    void resetMouseCaptures();

    explicit INWindowButtonGroup(std::string identifier) : identifier_(std::move(identifier)) {}

private:
    void setNumberOfCaptures(int count);

    std::string identifier_;
    int numberOfCaptures_ = 0;
};
