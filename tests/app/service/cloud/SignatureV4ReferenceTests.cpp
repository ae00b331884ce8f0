// Our signer against an independent one: the JavaScript Signature Version 4
// signer from the npm registry, run under node (tests/support/sigv4-reference,
// installed into the build tree by the fixture test). Both sign the same table
// of S3 PUTs; the node side also encodes the raw keys itself and hashes the
// bodies with node's crypto.
#include "app/service/cloud/SignatureV4.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/base/Result.h"
#include "os/base/Value.h"
#include "tests/support/TestEnvironment.h"

namespace {

using cloud::SignatureV4;

struct Case {
    const char* accessKeyId;
    const char* secretKey;
    const char* region;
    const char* host;
    const char* key; // the object key under the bucket path, not encoded
    const char* body;
    const char* acl;
    const char* sessionToken;
    double date;
    SignatureV4::Pairs query;
};

constexpr const char* kToken =
    "IQoJb3JpZ2luX2VjEOT//////////wEaDGV1LWNlbnRyYWwtMSJHMEUCIQD+abc/def+ghi==";

std::string runNode(const std::string& inputPath)
{
    const std::string command = std::string(KESTRIN_NODE_EXECUTABLE) + " " + KESTRIN_SIGV4_REFERENCE_DIR +
                                "/sign.js " + inputPath;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::string output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
}

TEST(SignatureV4Reference, AgreesWithTheIndependentSignerOnS3Puts)
{
    const std::vector<Case> cases = {
        {"ASIAEXAMPLE1", "secret/with+chars=", "eu-central-1", "s3.eu-central-1.amazonaws.com",
         "vrln/uploads/0cc175b9c0f1b6a831c399e269772661.png", "PNG\r\n\x1a\n", "public-read-write", kToken,
         1767225600.0, {}},
        {"ASIAEXAMPLE1", "secret/with+chars=", "eu-central-1", "127.0.0.1:48123", "vrln/uploads/my shot 1.png",
         "", "public-read-write", kToken, 1767225600.5, {}},
        {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "examplebucket.s3.amazonaws.com",
         "vrln/uploads/\xC3\xBC\x62\x65r \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC.png", "body", "public-read-write",
         kToken, 1440938160.0, {}},
        {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "eu-central-1", "127.0.0.1:9",
         "vrln/uploads/a+b@2x (copy)!*'~.png", "x+y=z", "", "", 1700000000.0, {}},
        {"ASIAEXAMPLE2", "k", "eu-central-1", "s3.eu-central-1.amazonaws.com",
         "vrln/uploads/thumb_abc.png_thumb.jpg", "thumbnail bytes", "public-read-write", kToken, 1767225600.0,
         {{"x-id", "PutObject"}, {"a b", "c/d+e"}}},
    };

    os::Value::Array requests;
    std::vector<std::string> ours;
    std::vector<std::string> ourHashes;
    for (const auto& c : cases) {
        const os::Date date = os::Date::fromTimeIntervalSince1970(c.date);
        const std::string bodyHash = os::hash::hexString(os::hash::sha256(std::string_view(c.body)));
        SignatureV4::Pairs headers = {{"host", c.host},
                                      {"x-amz-date", SignatureV4::amzDate(date)},
                                      {"x-amz-content-sha256", bodyHash},
                                      {"content-length", std::to_string(std::string_view(c.body).size())}};
        if (*c.acl != '\0')
            headers.emplace_back("x-amz-acl", c.acl);
        if (*c.sessionToken != '\0')
            headers.emplace_back("x-amz-security-token", c.sessionToken);

        const SignatureV4 signer(c.accessKeyId, c.secretKey, c.region, "s3");
        ours.push_back(signer.authorization({"PUT", SignatureV4::uriEncodePath(c.key), c.query, headers, bodyHash}, date));
        ourHashes.push_back(bodyHash);

        os::Value::Dictionary headerDictionary;
        for (const auto& [name, value] : headers)
            headerDictionary.set(name, value);
        os::Value::Dictionary query;
        for (const auto& [name, value] : c.query)
            query.set(name, value);
        requests.push_back(os::Value(os::Value::Dictionary{
            {"accessKeyId", c.accessKeyId},
            {"secretKey", c.secretKey},
            {"region", c.region},
            {"service", "s3"},
            {"date", date.iso8601()},
            {"method", "PUT"},
            {"hostname", c.host},
            {"path", std::string("/") + c.key},
            {"query", query},
            {"headers", headerDictionary},
            {"body", c.body},
        }));
    }

    const auto input = kestrin::testing::makeTemporaryDirectory() / "requests.json";
    std::ofstream(input) << os::Value(requests).toJSON().value();
    const auto reference = os::Value::fromJSON(runNode(input.string()));
    ASSERT_TRUE(reference.ok());
    ASSERT_EQ(reference->count(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(ours[i], (*reference)[i]["authorization"].stringValue()) << cases[i].key;
        EXPECT_EQ(ourHashes[i], (*reference)[i]["bodySha256"].stringValue()) << cases[i].key;
    }
}

} // namespace
