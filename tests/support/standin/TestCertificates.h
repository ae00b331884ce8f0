#pragma once

#include <string>

#include "tests/support/standin/HttpServer.h"

// Certificates made at run time for the TLS stand-ins: a root, an
// intermediate under it and a leaf for 127.0.0.1 under that; a foreign root
// with its own leaf for 127.0.0.1; and leaves that are expired or name
// another host. Keys are P-256; everything is PEM.
namespace kestrin::standin {

struct TestIdentity {
    std::string chainPEM;      // the leaf, then the intermediates the server sends
    std::string privateKeyPEM; // the leaf's key
};

struct TestCertificates {
    std::string rootPEM;
    std::string intermediatePEM;
    TestIdentity server;        // 127.0.0.1 under root -> intermediate
    TestIdentity expiredServer; // as `server`, but no longer valid
    TestIdentity otherHost;     // valid under root, for "kestrin.invalid" only
    std::string foreignRootPEM;
    TestIdentity foreignServer; // 127.0.0.1 under the foreign root

    // Made once per process (key generation takes a moment).
    static const TestCertificates& shared();
};

// `options` serving HTTPS as `identity`.
HttpServer::Options httpsOptions(const TestIdentity& identity, HttpServer::Options options = {});

// PEM of one certificate as DER bytes.
std::string derOfPEM(const std::string& pem);

} // namespace kestrin::standin
