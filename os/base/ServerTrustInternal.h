#pragma once

#include <openssl/x509_vfy.h>

namespace os::detail {

// Default handling of a trust challenge: checks the chain of `context` (the
// handshake's) against the system's roots, loaded once per process (or the
// file ServerTrust::setSystemAnchorsFileForTesting names), and leaves the
// result in `context`. 1 when trusted, as X509_verify_cert answers.
int verifyWithSystemAnchors(X509_STORE_CTX* context);

} // namespace os::detail
