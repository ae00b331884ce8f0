// The magic-link sign-in: the service hands out a one-time id and seed, the
// user signs in on the service's page in the browser, and the application
// polls the service until that sign-in has completed. The service client
// stores the token and the user's name when a poll succeeds.
#include "app/shell/AppDelegate.h"

#include "app/preferences/Preferences.h"
#include "app/service/VLAPI.h"
#include "kits/TallyKit/Tally.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/Strings.h"

void AppDelegate::signIn()
{
    Tally::logCustomEventWithName(kPressedMagicButtonEvent, {});
    indicateSignInNeeded();
    processMagicLink(false);
}

void AppDelegate::indicateSignInNeeded()
{
    if (components_.showStatusPopUp)
        components_.showStatusPopUp(kSignInNeededTitle, std::string(), kNoticeSignIn, 0.0);
}

void AppDelegate::processMagicLink(bool google)
{
    signInWaiting_ = true;
    VLAPI::sharedAPI().magicLinkWithSuccess(
        [this, alive = std::weak_ptr<int>(lifetime_), google](const os::Value::Dictionary& answer) {
            if (!alive.expired())
                magicLinkStarted(answer, google);
        },
        // Nothing more happens: no page, no poll.
        [this, alive = std::weak_ptr<int>(lifetime_)](const os::Error& error) {
            os::log("Magic link not started: " + error.localizedDescription());
            if (!alive.expired() && magicTimer_ == nullptr)
                signInWaiting_ = false;
        });
}

void AppDelegate::magicLinkStarted(const os::Value::Dictionary& answer, bool google)
{
    // A sign-in started again replaces the running poll, and counts its own
    // tries: the old timer would poll on beside the new one, and tries left
    // over from an earlier sign-in would end this one at its first failure.
    stopMagicTimer();
    ++magicPoll_;
    magicTries_ = 0;
    magicId_ = answer["id"].stringValue();
    magicSeed_ = answer["seed"].stringValue();
    const std::string host = VLAPI::sharedAPI().serviceHost();
    // Encoded, so that each stays one path segment whatever the service sends.
    const std::string page = os::format(google ? kGoogleSignInPageFormat : kSignInPageFormat, host,
                                        os::percentEncoded(magicId_), os::percentEncoded(magicSeed_));
    // Where no browser opens, the notice says so in place of asking the user
    // to sign in there, and gives the address; the polls still wait for it.
    // The notice is a new one: a pop-up still shown keeps its width, which
    // would cut the address short.
    components_.openUrl(page, [this, alive = std::weak_ptr<int>(lifetime_), page] {
        if (alive.expired() || !components_.showStatusPopUp)
            return;
        if (components_.dismissStatusPopUp)
            components_.dismissStatusPopUp();
        components_.showStatusPopUp(os::format(kBrowserNotOpenedTitle, page), std::string(), kNoticeSignIn, 0.0);
    });
    magicTimer_ = std::make_unique<os::Timer>(os::DispatchQueue::main(), os::Seconds(kMagicPollInterval),
                                              [this, alive = std::weak_ptr<int>(lifetime_)] {
                                                  if (!alive.expired())
                                                      magicTimerFired();
                                              });
    magicTimer_->start();
}

void AppDelegate::magicTimerFired()
{
    // Slow replies keep the timer going while polls wait for them: the last
    // of the polls allowed is out, and its reply ends the sign-in.
    if (magicTries_ >= kMagicMaxTries)
        return;
    ++magicTries_;
    // A reply that comes after the poll was replaced or stopped belongs to
    // no running sign-in.
    const auto current = [this, alive = std::weak_ptr<int>(lifetime_), poll = magicPoll_] {
        return !alive.expired() && magicTimer_ != nullptr && magicPoll_ == poll;
    };
    VLAPI::sharedAPI().magicLinkStep2WithSeed(
        magicSeed_, magicId_,
        [this, current](const os::Value::Dictionary&) {
            if (current())
                magicLinkSignedIn();
        },
        [this, current](const os::Error&) {
            if (current())
                magicLinkStepFailed();
        });
}

void AppDelegate::magicLinkSignedIn()
{
    Tally::logLoginWithMethod(kMagicLinkLoginMethod, true, {});
    if (components_.showStatusPopUp)
        components_.showStatusPopUp(os::format(kSignedInTitle, Preferences::name().value_or("")), std::string(),
                                    kNoticeSuccess, 0.0);
    loadProjects(false);
    stopMagicTimer();
    signInWaiting_ = false;
}

void AppDelegate::magicLinkStepFailed()
{
    // Expected while the user has not finished the browser sign-in.
    if (magicTries_ < kMagicMaxTries)
        return;
    Tally::logLoginWithMethod(kMagicLinkLoginMethod, false, {});
    stopMagicTimer();
    signInWaiting_ = false;
}

void AppDelegate::stopMagicTimer()
{
    if (magicTimer_ != nullptr)
        magicTimer_->cancel();
    magicTimer_.reset();
}
