#pragma once

#include <QByteArray>

#include "os/base/Error.h"
#include "os/base/Value.h"

// How the service client reads what the service answers: every endpoint and
// the upload registration alike.
struct ServiceReply {
    static constexpr const char* kSuccessKey = "success";
    static constexpr const char* kMessageKey = "message";

    // The body as JSON (a bare fragment such as "1" is read too); null when it
    // is no JSON at all.
    static os::Value decode(const QByteArray& body);
    // The "VLAPI" error of code 100 of a reply that does not report success:
    // the service's "message" as its description, none without a message.
    static os::Error error(const os::Value::Dictionary& reply);
    // "success" 0 (or missing) with the message "Undefined @user": the
    // service no longer knows the signed-in user.
    static bool isUndefinedUser(const os::Value::Dictionary& reply);
};
