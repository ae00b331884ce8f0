#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/base/Value.h"

// The application/x-www-form-urlencoded bodies of the service's POSTs.
//
// Fields keep their insertion order. A dictionary value nests as "key[sub]",
// an array as "key[]" once per element, so an array of records gives
// "points[][left]=..", "points[][top]=.." with each record's keys in its own
// order. Scalars are written as:
//   bool     "1" / "0"
//   integer  decimal
//   real     the shortest text that reads back as the same double ("1000",
//            "1000.5", "0.1"; very large or small ones in exponent form)
//   string   as it is (UTF-8)
//   data     its bytes as they are (the body is bytes; they are
//            percent-encoded like any text)
//   date     seconds since 1970 as a real
// A null value, an object handle, an empty array and an empty dictionary add
// no field.
//
// Percent-encoding leaves only the unreserved characters of RFC 3986
// (A-Z a-z 0-9 - . _ ~) as they are, and in keys "[" and "]" too, so that a
// nested key is written as the service reads it ("points[][left]"); every
// other byte, the space included, is written %XX (upper-case hex).
using FormPair = std::pair<std::string, std::string>;

std::vector<FormPair> formPairs(const os::Value::Dictionary& fields);
std::string formURLEncoded(const os::Value::Dictionary& fields);
