#include "app/service/cloud/SignatureV4.h"

#include <gtest/gtest.h>

namespace {

using cloud::SignatureV4;

constexpr os::Date kSuiteDate = os::Date::fromTimeIntervalSince1970(1440938160.0); // 20150830T123600Z
constexpr os::Date kS3ExampleDate = os::Date::fromTimeIntervalSince1970(1369353600.0); // 20130524T000000Z
constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

SignatureV4 suiteSigner()
{
    return SignatureV4("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service");
}

SignatureV4 s3ExampleSigner()
{
    return SignatureV4("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3");
}

TEST(SignatureV4, FormatsAndParsesTheAmzDate)
{
    EXPECT_EQ(SignatureV4::amzDate(kSuiteDate), "20150830T123600Z");
    EXPECT_EQ(SignatureV4::dateStamp(kSuiteDate), "20150830");
    // A fraction of a second is cut, never rounded up into the next second.
    EXPECT_EQ(SignatureV4::amzDate(kSuiteDate.addingTimeInterval(0.999)), "20150830T123600Z");

    os::Date parsed;
    ASSERT_TRUE(SignatureV4::parseAmzDate("20150830T123600Z", parsed));
    EXPECT_EQ(parsed, kSuiteDate);
    for (const char* bad : {"", "20150830T123600", "2015-08-30T12:36:00Z", "20151330T123600Z", "2015083OT123600Z"})
        EXPECT_FALSE(SignatureV4::parseAmzDate(bad, parsed)) << bad;
}

TEST(SignatureV4, EncodesUrisAsS3Wants)
{
    struct Case {
        const char* raw;
        const char* path;
    };
    const Case cases[] = {
        {"vrln/uploads/a.png", "/vrln/uploads/a.png"},
        {"vrln/uploads/my shot+1@2x.png", "/vrln/uploads/my%20shot%2B1%402x.png"},
        {"vrln/uploads/\xC3\xBC\xE2\x82\xAC.png", "/vrln/uploads/%C3%BC%E2%82%AC.png"},
        {"b/test$file.text", "/b/test%24file.text"},
        {"b/-_.~!*'()", "/b/-_.~%21%2A%27%28%29"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SignatureV4::uriEncodePath(c.raw), c.path) << c.raw;
    EXPECT_EQ(SignatureV4::uriEncode("a/b c"), "a%2Fb%20c");
}

TEST(SignatureV4, BuildsTheCanonicalRequestOfTheSuitesVanillaGet)
{
    const SignatureV4::Request request{
        "GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyPayloadHash};
    EXPECT_EQ(SignatureV4::canonicalRequest(request),
              std::string("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n") +
                  kEmptyPayloadHash);
    EXPECT_EQ(suiteSigner().stringToSign(SignatureV4::canonicalRequest(request), kSuiteDate),
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
              "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

// Published examples: the Signature Version 4 test suite's requests and the S3
// documentation's object requests, with the Authorization headers they list.
TEST(SignatureV4, SignsThePublishedExamples)
{
    struct Case {
        const char* name;
        SignatureV4 signer;
        os::Date date;
        SignatureV4::Request request;
        const char* authorization;
    };
    const Case cases[] = {
        {"get-vanilla", suiteSigner(), kSuiteDate,
         {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyPayloadHash},
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
         "SignedHeaders=host;x-amz-date, "
         "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-query-order-key-case", suiteSigner(), kSuiteDate,
         {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
          {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyPayloadHash},
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
         "SignedHeaders=host;x-amz-date, "
         "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"post-vanilla", suiteSigner(), kSuiteDate,
         {"POST", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyPayloadHash},
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
         "SignedHeaders=host;x-amz-date, "
         "Signature=5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"s3-put-object", s3ExampleSigner(), kS3ExampleDate,
         {"PUT",
          SignatureV4::uriEncodePath("test$file.text"),
          {},
          {{"Host", "examplebucket.s3.amazonaws.com"},
           {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
           {"x-amz-date", "20130524T000000Z"},
           {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
           {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
          "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
         "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
         "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
         "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"s3-get-object", s3ExampleSigner(), kS3ExampleDate,
         {"GET",
          "/test.txt",
          {},
          {{"Host", "examplebucket.s3.amazonaws.com"},
           {"Range", "bytes=0-9"},
           {"x-amz-content-sha256", kEmptyPayloadHash},
           {"x-amz-date", "20130524T000000Z"}},
          kEmptyPayloadHash},
         "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
         "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
         "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.signer.authorization(c.request, c.date), c.authorization) << c.name;
}

TEST(SignatureV4, CanonicalHeadersTrimJoinAndSort)
{
    const SignatureV4::Request request{"GET",
                                       "/",
                                       {{"b", "2 3"}, {"a", "1"}, {"b", "x"}},
                                       {{"My-Header1", "  value1  "},
                                        {"my-header2", "\"a   b   c\""},
                                        {"Host", "h"},
                                        {"My-Header1", "value2"}},
                                       "p"};
    EXPECT_EQ(SignatureV4::canonicalRequest(request),
              "GET\n/\na=1&b=2%203&b=x\n"
              "host:h\nmy-header1:value1,value2\nmy-header2:\"a b c\"\n\nhost;my-header1;my-header2\np");
}

} // namespace
