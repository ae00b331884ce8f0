#pragma once

#include <string>

#include "os/base/Date.h"

namespace cloud {

// Temporary credentials of an identity-pool identity: they sign the S3
// requests until they expire.
struct Credentials {
    std::string accessKeyId;
    std::string secretKey;
    std::string sessionToken;
    os::Date expiration;
};

} // namespace cloud
