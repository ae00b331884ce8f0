/*
 * Checks how the response handler sorts HTTP statuses and transport errors into response types,
 * retry decisions and errors. It also checks how a response's Content-Type is matched against the
 * request's Accept headers and how retry delays grow. Further tests cover URL building and
 * escaping, the default headers and locale a network operation sets on each request, and the
 * pinned root certificates, inspected through OpenSSL. The handler's callbacks are expected to run
 * before the call returns, which the tests confirm with a flag checked right after each call.
 */
#include "kits/platform/network/TRSNetworkResponseHandler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "kits/platform/TRSSystemInfo.h"
#include "kits/platform/Trestle.h"
#include "kits/platform/network/TRSCertificatePinner.h"
#include "kits/platform/network/TRSNetworkClient.h"
#include "kits/platform/network/TRSNetworkOperation.h"
#include "kits/platform/network/TRSPinnedCertificates.h"
#include "kits/platform/network/TRSURLBuilder.h"
#include "tests/support/TestEnvironment.h"

namespace {

// Header names are passed exactly as given, so tests can use both "retry-after" and "Retry-After".
os::HTTPURLResponse responseWith(int status, std::vector<std::pair<std::string, std::string>> headers = {})
{
    os::HTTPHeaderFields fields;
    for (auto& [name, value] : headers)
        fields.set(name, value);
    return os::HTTPURLResponse("https://127.0.0.1/", status, fields);
}

TEST(TRSNetworkResponseHandlerTest, StatusesSortIntoTypesAndErrors)
{
    // 200, 204 and 304 succeed. Other 2xx and 3xx codes, 418 and anything from 600 up are plain
    // errors. 400, 401, 419, 422 and 431 are client errors. 408 and 5xx retry, while 420 and 429
    // retry as rate limits. No response at all is an error with status 0.
    struct Case {
        std::optional<int> status; // nullopt: no response at all
        TRSNetworkResponseType type;
        bool retry;
        std::optional<std::int64_t> code;
    } cases[] = {
        {200, TRSNetworkResponseTypeSuccess, false, std::nullopt},
        {204, TRSNetworkResponseTypeSuccess, false, std::nullopt},
        {304, TRSNetworkResponseTypeSuccess, false, std::nullopt},
        {203, TRSNetworkResponseTypeError, false, TRSNetworkErrorCodeResponseError},
        {301, TRSNetworkResponseTypeError, false, TRSNetworkErrorCodeResponseError},
        {418, TRSNetworkResponseTypeError, false, TRSNetworkErrorCodeResponseError},
        {400, TRSNetworkResponseTypeClientError, false, TRSNetworkErrorCodeClientError},
        {401, TRSNetworkResponseTypeClientError, false, TRSNetworkErrorCodeClientError},
        {419, TRSNetworkResponseTypeClientError, false, TRSNetworkErrorCodeClientError},
        {422, TRSNetworkResponseTypeClientError, false, TRSNetworkErrorCodeClientError},
        {431, TRSNetworkResponseTypeClientError, false, TRSNetworkErrorCodeClientError},
        {408, TRSNetworkResponseTypeRetry, true, TRSNetworkErrorCodeRetry},
        {420, TRSNetworkResponseTypeRetryAfterRateLimit, true, TRSNetworkErrorCodeRetry},
        {429, TRSNetworkResponseTypeRetryAfterRateLimit, true, TRSNetworkErrorCodeRetry},
        {500, TRSNetworkResponseTypeRetry, true, TRSNetworkErrorCodeRetry},
        {599, TRSNetworkResponseTypeRetry, true, TRSNetworkErrorCodeRetry},
        {600, TRSNetworkResponseTypeError, false, TRSNetworkErrorCodeResponseError},
        {std::nullopt, TRSNetworkResponseTypeError, false, TRSNetworkErrorCodeResponseError},
    };
    const os::URLRequest request("https://127.0.0.1/");
    for (const Case& test : cases) {
        std::optional<os::HTTPURLResponse> response;
        if (test.status)
            response = responseWith(*test.status, {{"x-request-id", "abc"}, {"content-type", "text/html"}});
        const std::string label = test.status ? std::to_string(*test.status) : "none";
        // With no response, the callback gets the error type and status 0.
        TRSNetworkResponseHandler::clientResponseType(response, [&](TRSNetworkResponseType type, int status) {
            EXPECT_EQ(type, test.type) << label;
            EXPECT_EQ(status, test.status.value_or(0)) << label;
        });
        bool called = false;
        // With no transport error, each error's user info holds the status, request id and content
        // type, as 0 and empty strings when there was no response.
        TRSNetworkResponseHandler::handleCompletedResponse(response, request, std::nullopt,
                                                           [&](bool retry, const std::optional<os::Error>& error) {
            called = true;
            EXPECT_EQ(retry, test.retry) << label;
            ASSERT_EQ(error.has_value(), test.code.has_value()) << label;
            if (!error)
                return;
            EXPECT_EQ(error->domain(), "TRSNetworkError");
            EXPECT_EQ(error->code(), *test.code) << label;
            EXPECT_EQ(error->userInfo().find("status_code")->intValue(), test.status.value_or(0)) << label;
            EXPECT_EQ(*error->userInfo().find("request_id")->asString(), test.status ? "abc" : "") << label;
            EXPECT_EQ(*error->userInfo().find("content_type")->asString(), test.status ? "text/html" : "") << label;
        });
        EXPECT_TRUE(called);
    }
}

TEST(TRSNetworkResponseHandlerTest, TransportErrorsRetryOnlyForTimeOuts)
{
    const os::URLRequest request("https://127.0.0.1/");
    // Only a time-out in the URL error domain is retried. The same code in another domain is not,
    // and the given error is passed through unchanged.
    struct Case {
        os::Error error;
        bool retry;
    } cases[] = {
        {os::Error(os::URLError::kDomain, os::URLError::kTimedOut), true},
        {os::Error(os::URLError::kDomain, os::URLError::kCancelled), false},
        {os::Error(os::URLError::kDomain, os::URLError::kCannotConnectToHost), false},
        {os::Error("OtherDomain", os::URLError::kTimedOut), false},
    };
    for (const Case& test : cases) {
        TRSNetworkResponseHandler::handleCompletedResponse(std::nullopt, request, test.error,
                                                           [&](bool retry, const std::optional<os::Error>& error) {
            EXPECT_EQ(retry, test.retry) << test.error.description();
            // The transport error itself is handed on, not wrapped in a network error.
            EXPECT_EQ(error, test.error);
        });
    }
}

TEST(TRSNetworkResponseHandlerTest, ContentTypeMustMatchTheAcceptedTypeAndCharset)
{
    // With no Accept header, anything matches, even a missing type. The media type is compared
    // case-insensitively. Charset is checked only when Accept-Charset is set, also
    // case-insensitively, and a missing charset passes. Parameters split only at "; ", so
    // "application/json;charset=utf-8" is compared whole and fails.
    struct Case {
        std::optional<std::string> accept;
        std::optional<std::string> acceptCharset;
        std::optional<std::string> contentType;
        bool matches;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, true},
        {"application/json", "utf-8", "application/json; charset=UTF-8", true},
        {"application/json", "utf-8", "Application/JSON", true},
        {"application/json", std::nullopt, "application/json; charset=latin1", true},
        {"application/json", "utf-8", "application/json; charset=latin1", false},
        {"application/json", "utf-8", "application/json;charset=utf-8", false}, // no space: no split
        {"application/json", "utf-8", "text/html; charset=utf-8", false},
        {"application/json", "utf-8", std::nullopt, false},
    };
    for (const Case& test : cases) {
        os::URLRequest request("https://127.0.0.1/");
        if (test.accept)
            request.setValue(*test.accept, "Accept");
        if (test.acceptCharset)
            request.setValue(*test.acceptCharset, "Accept-Charset");
        std::vector<std::pair<std::string, std::string>> headers;
        if (test.contentType)
            headers.emplace_back("Content-Type", *test.contentType);
        // The status is 200 throughout, so only the type check decides.
        EXPECT_EQ(TRSNetworkResponseHandler::contentTypeForResponse(responseWith(200, headers), request), test.matches)
            << test.contentType.value_or("<none>");
    }
    // A success of the wrong type, or of none, is error -4, not retried; "not modified" has no
    // content and so no type, and is a success as it stands.
    os::URLRequest request("https://127.0.0.1/");
    request.setValue("application/json", "Accept");
    struct Reply {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        bool fails;
    } replies[] = {
        {200, {{"Content-Type", "text/html"}}, true},
        {200, {}, true},
        {304, {}, false},
        {304, {{"X-Request-Id", "abc"}}, false},
    };
    for (const Reply& reply : replies) {
        bool called = false;
        TRSNetworkResponseHandler::handleCompletedResponse(responseWith(reply.status, reply.headers), request,
                                                           std::nullopt,
                                                           [&](bool retry, const std::optional<os::Error>& error) {
            called = true;
            // A type mismatch is never retried, whatever the status.
            EXPECT_FALSE(retry);
            ASSERT_EQ(error.has_value(), reply.fails) << reply.status;
            if (error) {
                EXPECT_EQ(error->code(), TRSNetworkErrorCodeResponseError);
            }
        });
        EXPECT_TRUE(called);
    }
}

TEST(TRSNetworkResponseHandlerTest, RetryDelaysGrowFromTheRetryAfterValueAndAreCapped)
{
    // The base is Retry-After when positive, otherwise 2 s. The nominal delay is the base itself
    // for count 0 or 1, and base^count from 2 up. For example, 2^2 = 4, 2^10 = 1024, 30^2 = 900,
    // 30^3 = 27000 and 30^10 = 5.9049e14.
    struct Case {
        std::optional<std::string> retryAfter;
        unsigned count;
        double nominal; // before jitter and cap
    } cases[] = {
        {std::nullopt, 0, 2.0}, {std::nullopt, 1, 2.0}, {std::nullopt, 2, 4.0}, {std::nullopt, 10, 1024.0},
        {"-5", 0, 2.0},         {"0", 0, 2.0},          {"30", 0, 30.0},        {"30", 1, 30.0},
        {"30", 2, 900.0},       {"30", 3, 27000.0},     {"30", 10, 5.9049e14},  {std::nullopt, 63, 9.2e18},
        {"7200", 1, 7200.0},
    };
    for (const Case& test : cases) {
        std::optional<os::HTTPURLResponse> response = responseWith(503);
        if (test.retryAfter)
            response = responseWith(503, {{"Retry-After", *test.retryAfter}});
        // A negative Retry-After is clamped to 0 for the cap, matching the fallback to 2 s.
        const double retryAfter = test.retryAfter ? std::max(0.0, std::stod(*test.retryAfter)) : 0.0;
        // A Retry-After above kMaximumRetryDelay raises the cap to that value, so 7200 can be kept
        // in full.
        const double cap = std::max(TRSNetworkClient::kMaximumRetryDelay, retryAfter);
        // Jitter is random, so each case is sampled 20 times.
        for (int sample = 0; sample < 20; ++sample) {
            const double delay = TRSNetworkClient::computeDelayForResponse(response, test.count);
            // The two factors bracket the jitter around the nominal value, and both bounds are cut
            // at the cap. For 30^10 or 2^63, both bounds equal the cap, so the delay must be
            // exactly the cap.
            EXPECT_GE(delay, std::min(test.nominal * 0.8999999761581421, cap)) << test.count;
            EXPECT_LE(delay, std::min(test.nominal * 1.100000023841858, cap)) << test.count;
        }
    }
    // The base alone: 2 s with no response or a negative value, otherwise the header's number.
    EXPECT_EQ(TRSNetworkResponseHandler::retryValueForResponse(std::nullopt), 2.0);
    EXPECT_EQ(TRSNetworkResponseHandler::retryValueForResponse(responseWith(503, {{"retry-after", "-5"}})), 2.0);
    EXPECT_EQ(TRSNetworkResponseHandler::retryValueForResponse(responseWith(503, {{"retry-after", "12"}})), 12.0);
}

TEST(TRSURLBuilderTest, ComponentsAndQueryParameters)
{
    TRSURLBuilder builder = TRSURLBuilder::URLWithBase("https://settings.example.com");
    builder.appendComponent("/spi/v2/platforms/");
    // Escaping turns the space into %20 but keeps the slash, as the next component shows.
    builder.escapeAndAppendComponent("mac");
    builder.appendComponent("/apps/");
    builder.escapeAndAppendComponent("com.vorlane/kestrin beta");
    builder.appendValue(os::Value("1.2 (3)"), "build_version");
    // A null value appends nothing and is not counted, so two query parameters remain.
    builder.appendValue(os::Value(), "icon_hash");
    builder.appendValue(os::Value(std::int64_t{3}), "source");
    EXPECT_EQ(builder.queryParams(), 2u);
    EXPECT_EQ(builder.URLString(),
              "https://settings.example.com/spi/v2/platforms/mac/apps/com.vorlane/kestrin%20beta"
              "?build_version=1.2%20(3)&source=3");
    EXPECT_EQ(builder.URL(), builder.URLString());

    // Slash, ?, & and = are left as they are.
    EXPECT_EQ(TRSURLBuilder::escapeString("a/b?c&d=e"), "a/b?c&d=e");
    // Quote, angle brackets, percent, braces, bar, backslash, caret and backtick become uppercase
    // %XX.
    EXPECT_EQ(TRSURLBuilder::escapeString("\"<>%{}|\\^`"), "%22%3C%3E%25%7B%7D%7C%5C%5E%60");
    // Multi-byte UTF-8 is escaped byte by byte, and so is the line feed.
    EXPECT_EQ(TRSURLBuilder::escapeString("caf\xc3\xa9\n"), "caf%C3%A9%0A");
    // A base that does not parse gives an empty URL().
    EXPECT_FALSE(TRSURLBuilder::URLWithBase("not a url").URL());
}

TEST(TRSNetworkOperationTest, RequestsCarryTheStandardHeadersInOrder)
{
    TRSNetworkOperation operation("the-api-key");
    // Each request gets a 10 s time-out, ignores the local cache and carries the headers below in
    // exactly this order.
    const os::URLRequest request = operation.mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL("https://x.test/");
    EXPECT_EQ(request.timeoutInterval().count(), 10.0);
    EXPECT_EQ(request.cachePolicy(), os::URLRequest::CachePolicy::ReloadIgnoringLocalCacheData);
    std::vector<std::string> names;
    for (const auto& [name, value] : request.allHTTPHeaderFields().fields())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Accept-Charset", "Accept-Language", "Content-Language",
                                               "X-Blackbox-Developer-Token", "X-Blackbox-API-Client-Id",
                                               "X-Blackbox-API-Client-Display-Version",
                                               "X-Blackbox-API-Client-Build-Version", "X-Blackbox-API-Key"}));
    EXPECT_EQ(request.valueForHTTPHeaderField("User-Agent"), "io.trestle.sdk.mac/1.6.11 (60)");
    EXPECT_EQ(request.valueForHTTPHeaderField("X-Blackbox-API-Key"), "the-api-key");
    const std::string token = *request.valueForHTTPHeaderField("X-Blackbox-Developer-Token");
    // The developer token is checked only for shape: 40 lowercase hexadecimal characters.
    EXPECT_EQ(token.size(), 40u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(TRSNetworkOperationTest, RequestsNameTheLocaleAsTheMetadataDoes)
{
    // LC_ALL wins over LANG. C, POSIX and bare codesets such as C.UTF-8 and .UTF-8 become
    // en_US_POSIX. A codeset and modifier are stripped, so de_CH.UTF-8@euro becomes de_CH.
    struct Case {
        const char* lcAll;
        const char* lang;
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, "en_US_POSIX"},
        {"C", "de_DE.UTF-8", "en_US_POSIX"},
        {"POSIX", nullptr, "en_US_POSIX"},
        {"C.UTF-8", nullptr, "en_US_POSIX"},
        {".UTF-8", nullptr, "en_US_POSIX"},
        {nullptr, "de_CH.UTF-8@euro", "de_CH"},
        {"fr_FR", "de_DE", "fr_FR"},
    };
    // LC_MESSAGES stays unset for the whole loop so that only LC_ALL and LANG decide.
    kestrin::testing::ScopedEnvironment messages("LC_MESSAGES", nullptr);
    for (const Case& c : cases) {
        // Each ScopedEnvironment restores its variable at the end of the iteration, so cases do
        // not leak into one another.
        kestrin::testing::ScopedEnvironment all("LC_ALL", c.lcAll);
        kestrin::testing::ScopedEnvironment lang("LANG", c.lang);
        const os::URLRequest request =
            TRSNetworkOperation("key").mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL("https://x.test/");
        EXPECT_EQ(request.valueForHTTPHeaderField("Accept-Language"), std::string(c.expected)) << (c.lcAll ? c.lcAll : "unset") << " " << (c.lang ? c.lang : "unset");
        EXPECT_EQ(request.valueForHTTPHeaderField("Content-Language"), std::string(c.expected));
        // Both headers use the same identifier that TRSCurrentLocaleIdentifier returns.
        EXPECT_EQ(TRSCurrentLocaleIdentifier(), c.expected);
    }
}

// A certificate time as "YYYY-MM-DD HH:MM:SS" (UTC).
std::string utcText(const ASN1_TIME* time)
{
    // A null time or one OpenSSL cannot convert gives a placeholder, which any expected date fails
    // to match. The 19-character result fits the 32-byte buffer.
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return "(unreadable)";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo (the key a pin names).
std::string spkiSHA256(X509* certificate)
{
    // Passing a null buffer makes i2d allocate one, which is freed below once hashed.
    unsigned char* spki = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &spki);
    if (length <= 0)
        return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(spki, static_cast<std::size_t>(length), digest);
    OPENSSL_free(spki);
    // 4 * ((32 + 2) / 3) + 1 = 45 bytes: 44 base64 characters for the 32-byte digest plus the NUL
    // that EVP_EncodeBlock writes.
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return reinterpret_cast<const char*>(base64);
}

// The pinned roots by length, name, key and validity, in the list's order. A root can anchor a
// chain only within its validity: which ones can today is reported, not asserted, so the test
// holds as the calendar moves on.
TEST(TRSPinnedCertificatesTest, TheRootsWithTheirLengthNameKeyAndValidity)
{
    struct Root {
        std::size_t length;
        const char* organization;
        const char* commonName;
        const char* spkiSHA256;
        const char* notBefore;
        const char* notAfter;
    } expected[] = {
        {1173, "Entrust, Inc.", "Entrust Root Certification Authority", "bb+uANN7nNc/j7R95lkXrwDg3d9C286sIMF8AnXuIJU=",
         "2006-11-27 20:23:42", "2026-11-27 20:53:42"},
        {969, "DigiCert Inc", "DigiCert High Assurance EV Root CA", "WoiWRyIOVNa9ihaBciRSC7XHjliYS9VwUGOIud4PB18=",
         "2006-11-10 00:00:00", "2031-11-10 00:00:00"},
    };
    // The count and order must match the table exactly.
    const std::vector<os::Certificate>& pinned = TRSPinnedCertificates();
    ASSERT_EQ(pinned.size(), std::size(expected));
    std::string anchorsNow;
    for (std::size_t i = 0; i < pinned.size(); ++i) {
        SCOPED_TRACE(expected[i].commonName);
        // The handle is cast to OpenSSL's X509 to read the key and validity times.
        auto* certificate = static_cast<X509*>(pinned[i].handle());
        EXPECT_EQ(pinned[i].derData().size(), expected[i].length);
        EXPECT_EQ(pinned[i].subjectOrganization(), expected[i].organization);
        EXPECT_EQ(pinned[i].subjectCommonName(), expected[i].commonName);
        EXPECT_EQ(spkiSHA256(certificate), expected[i].spkiSHA256);
        EXPECT_EQ(utcText(X509_get0_notBefore(certificate)), expected[i].notBefore);
        EXPECT_EQ(utcText(X509_get0_notAfter(certificate)), expected[i].notAfter);
        // X509_cmp_current_time is negative for a time already past and positive for one still
        // ahead, so only roots valid now are listed.
        if (X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
            X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0)
            anchorsNow += (anchorsNow.empty() ? "" : ", ") + std::string(expected[i].commonName);
    }
    ::testing::Test::RecordProperty("pinned_roots_that_can_anchor_a_chain_now", anchorsNow);
    // The list is reported, not asserted, so the test passes whatever the current date.
    std::printf("Pinned roots that can anchor a chain now: %s\n", anchorsNow.empty() ? "none" : anchorsNow.c_str());
    EXPECT_EQ(&TRSPinnedCertificates(), &pinned); // built once
    // These bytes must be rejected: no certificate is created from them.
    const std::uint8_t garbage[] = {0x30, 0x03, 0x02, 0x01};
    EXPECT_FALSE(TRSCertificatePinner::createCertificationWithData(garbage, sizeof garbage));
}

} // namespace
