/*
 * Builds each piece of a Signature Version 4 signature from a request and a date. signedHeaders()
 * and canonicalRequest() both take their headers from the same sorted, lower-cased map, so the
 * names they list always match in order. The string to sign hashes the canonical request, and the
 * signing key chains HMACs from the secret through the date, region and service. authorization()
 * joins the scope, the header names and the signature. Dates are formatted in UTC from whole
 * seconds, and only the four strings given at construction are kept between calls.
 */
#include "app/service/cloud/SignatureV4.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "os/base/Strings.h"

namespace cloud {

namespace {

// Leading and trailing blanks dropped and each run of blanks inside made one
// space, as the canonical headers want a value.
std::string trimmedValue(std::string_view value)
{
    // Example: "  a \t b  " gives "a b". Leading blanks set no pending space while out is empty,
    // the run inside becomes one space before "b", and the trailing run is never flushed.
    std::string out;
    bool pendingSpace = false;
    for (const char c : value) {
        if (c == ' ' || c == '\t') {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace)
            out += ' ';
        pendingSpace = false;
        out += c;
    }
    return out;
}

// The headers by lower-case name (sorted), values of a repeated name joined by ",".
std::map<std::string, std::string> canonicalHeaderMap(const SignatureV4::Pairs& headers)
{
    std::map<std::string, std::string> map;
    for (const auto& [name, value] : headers) {
        // try_emplace keeps the first spelling's slot, so ("X-A","1") then ("x-a","2") yields
        // "x-a" -> "1,2" in the order given.
        auto [it, inserted] = map.try_emplace(os::lowercased(name), trimmedValue(value));
        if (!inserted)
            it->second += "," + trimmedValue(value);
    }
    return map;
}

std::string hexSha256(std::string_view text)
{
    return os::hash::hexString(os::hash::sha256(text));
}

std::tm utcTime(os::Date date)
{
    // floor drops the fraction, so 1.9 s and 1.0 s sign the same second, and a negative time
    // rounds down rather than toward zero.
    const auto seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

} // namespace

SignatureV4::SignatureV4(std::string accessKeyId, std::string secretKey, std::string region, std::string service)
    : accessKeyId_(std::move(accessKeyId))
    , secretKey_(std::move(secretKey))
    , region_(std::move(region))
    , service_(std::move(service))
{
}

std::string SignatureV4::uriEncode(std::string_view text, bool keepSlash)
{
    return os::percentEncoded(text, keepSlash);
}

std::string SignatureV4::uriEncodePath(std::string_view path)
{
    return "/" + uriEncode(path, true);
}

std::string SignatureV4::amzDate(os::Date date)
{
    const std::tm tm = utcTime(date);
    char text[64];
    // tm counts years from 1900 and months from 0, hence the offsets; the result is always 16
    // characters for years 0000-9999.
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string SignatureV4::dateStamp(os::Date date)
{
    // The first eight characters of "yyyymmddThhmmssZ", the yyyymmdd part.
    return amzDate(date).substr(0, 8);
}

bool SignatureV4::parseAmzDate(std::string_view text, os::Date& date)
{
    // Only the exact 16-character form "yyyymmddThhmmssZ" is accepted. The digit check runs before
    // any stoi, so stoi never sees a non-digit and cannot throw.
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z')
        return false;
    for (std::size_t i = 0; i < 15; ++i) {
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    const auto number = [&](std::size_t at, std::size_t length) {
        return std::stoi(std::string(text.substr(at, length)));
    };
    std::tm tm{};
    tm.tm_year = number(0, 4) - 1900;
    tm.tm_mon = number(4, 2) - 1;
    tm.tm_mday = number(6, 2);
    tm.tm_hour = number(9, 2);
    tm.tm_min = number(11, 2);
    tm.tm_sec = number(13, 2);
    // A second of 60 is let through for a leap second; timegm reads the fields as UTC.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return false;
    date = os::Date::fromTimeIntervalSince1970(static_cast<double>(timegm(&tm)));
    return true;
}

std::string SignatureV4::signedHeaders(const Pairs& headers)
{
    std::string names;
    for (const auto& entry : canonicalHeaderMap(headers)) {
        if (!names.empty())
            names += ';';
        names += entry.first;
    }
    return names;
}

std::string SignatureV4::canonicalRequest(const Request& request)
{
    std::vector<std::pair<std::string, std::string>> query;
    query.reserve(request.query.size());
    for (const auto& [name, value] : request.query)
        query.emplace_back(uriEncode(name), uriEncode(value));
    std::sort(query.begin(), query.end());
    std::string canonicalQuery;
    for (const auto& [name, value] : query) {
        if (!canonicalQuery.empty())
            canonicalQuery += '&';
        canonicalQuery += name + "=" + value;
    }

    std::string canonicalHeaders;
    for (const auto& [name, value] : canonicalHeaderMap(request.headers))
        canonicalHeaders += name + ":" + value + "\n";

    // An empty path is signed as "/", and every section ends with "\n" except the payload hash.
    return request.method + "\n" + (request.path.empty() ? "/" : request.path) + "\n" + canonicalQuery + "\n" +
           canonicalHeaders + "\n" + signedHeaders(request.headers) + "\n" + request.payloadHash;
}

std::string SignatureV4::credentialScope(os::Date date) const
{
    return dateStamp(date) + "/" + region_ + "/" + service_ + "/" + kTerminator;
}

std::string SignatureV4::stringToSign(const std::string& canonicalRequest, os::Date date) const
{
    return std::string(kAlgorithm) + "\n" + amzDate(date) + "\n" + credentialScope(date) + "\n" +
           hexSha256(canonicalRequest);
}

os::hash::Sha256Digest SignatureV4::signingKey(os::Date date) const
{
    // The chain starts from "AWS4" followed by the secret. Each step's 32-byte digest keys the
    // next HMAC: date, then region, then service, then the terminator.
    const auto dateKey = os::hash::hmacSha256("AWS4" + secretKey_, dateStamp(date));
    const auto regionKey = os::hash::hmacSha256(dateKey, region_);
    const auto serviceKey = os::hash::hmacSha256(regionKey, service_);
    return os::hash::hmacSha256(serviceKey, kTerminator);
}

std::string SignatureV4::signature(const Request& request, os::Date date) const
{
    return os::hash::hexString(os::hash::hmacSha256(signingKey(date), stringToSign(canonicalRequest(request), date)));
}

std::string SignatureV4::authorization(const Request& request, os::Date date) const
{
    return std::string(kAlgorithm) + " Credential=" + accessKeyId_ + "/" + credentialScope(date) +
           ", SignedHeaders=" + signedHeaders(request.headers) + ", Signature=" + signature(request, date);
}

} // namespace cloud
