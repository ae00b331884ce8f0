/*
 * Reads service replies: decode turns a body into an os::Value, null when it is not JSON, and
 * error and isUndefinedUser inspect the reply's "success" and "message" entries.
 */
#include "app/service/ServiceReply.h"

#include <string_view>

#include "app/service/VLAPI.h"

os::Value ServiceReply::decode(const QByteArray& body)
{
    // The view spans the body's bytes, sized explicitly, so embedded zero bytes are kept.
    auto decoded = os::Value::fromJSON(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    return decoded ? std::move(decoded).value() : os::Value();
}

os::Error ServiceReply::error(const os::Value::Dictionary& reply)
{
    const os::Value& message = reply[kMessageKey];
    if (message.isNull())
        return os::Error(VLAPI::kErrorDomain, VLAPI::kErrorCode);
    return os::Error(VLAPI::kErrorDomain, VLAPI::kErrorCode, message.stringValue());
}

bool ServiceReply::isUndefinedUser(const os::Value::Dictionary& reply)
{
    const os::Value& message = reply[kMessageKey];
    // The message must be a string equal to the constant. A message of another type never matches.
    return reply[kSuccessKey].intValue() == 0 && message.isString() && *message.asString() == VLAPI::kUndefinedUserMessage;
}
