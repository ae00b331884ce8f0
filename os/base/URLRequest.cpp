/*
 * Finds, sets, adds and removes header fields by name without regard to case, keeps a request's
 * in-memory body and body file mutually exclusive, and reads a response's Content-Length as a
 * non-negative number.
 */
#include "os/base/URLRequest.h"

#include <algorithm>
#include <cstdlib>

#include "os/base/Strings.h"

namespace os {

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    // The size test skips lowercasing both names when they cannot match.
    return a.size() == b.size() && lowercased(a) == lowercased(b);
}

} // namespace

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const
{
    for (const auto& [field, value] : fields_)
        if (sameName(field, name))
            return value;
    return std::nullopt;
}

void HTTPHeaderFields::set(std::string_view name, std::string value)
{
    // The first field of that name keeps its place and its spelling: set("ACCEPT", "c") on
    // [Accept: a, X: 1, accept: b] gives [Accept: c, X: 1].
    auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::string(name), std::move(value));
        return;
    }
    first->second = std::move(value);
    // Only fields after the first are searched for duplicates, so the one just updated stays.
    fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return sameName(f.first, name); }),
                  fields_.end());
}

void HTTPHeaderFields::add(std::string_view name, std::string_view value)
{
    for (auto& [field, existing] : fields_) {
        if (sameName(field, name)) {
            // Only the first field of that name grows: a field holding "a" given "b" becomes
            // "a,b".
            existing += ",";
            existing += value;
            return;
        }
    }
    fields_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaderFields::remove(std::string_view name)
{
    std::erase_if(fields_, [&](const Field& f) { return sameName(f.first, name); });
}

URLRequest::URLRequest(std::string url, CachePolicy cachePolicy, Seconds timeoutInterval)
    : url_(std::move(url)), cachePolicy_(cachePolicy), timeout_(timeoutInterval)
{
}

void URLRequest::setHTTPBody(Value::Data body)
{
    body_ = std::move(body);
    // Clearing the file keeps a single body source.
    bodyFile_.reset();
}

void URLRequest::setHTTPBody(std::string_view body)
{
    setHTTPBody(Value::Data(body.begin(), body.end()));
}

void URLRequest::setHTTPBodyFile(files::Path file)
{
    bodyFile_ = std::move(file);
    // Clearing the memory body keeps a single body source.
    body_.reset();
}

void URLRequest::clearHTTPBody()
{
    body_.reset();
    bodyFile_.reset();
}

long long HTTPURLResponse::expectedContentLength() const
{
    const std::optional<std::string> length = headers_.value("Content-Length");
    if (!length || length->empty())
        return -1;
    char* end = nullptr;
    const long long value = std::strtoll(length->c_str(), &end, 10);
    // The whole text must be digits: "12abc" stops at 'a' and "-5" is negative, so both give -1.
    return end && *end == '\0' && value >= 0 ? value : -1;
}

} // namespace os
