#include "archive/sign.h"

#include <gtest/gtest.h>

namespace plx::archive {
namespace {

TEST(Sign, DocumentedExampleSignature) {
  EXPECT_EQ(
      SignatureOf("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                  "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/awsexamplebucket1/photos/puppy.jpg"),
      "qgk2+6Sv9/oM7G3qLEjTH1a1l1g=");
}

TEST(Sign, StringToSignCases) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Multimap params, headers;
    const char* want;
  } cases[] = {
      {"archive upload",
       "PUT",
       "/bucket/dump-60-ab.json.gz",
       {},
       {{"Content-Type", {"application/x-gzip"}},
        {"Date", {"Tue, 15 Dec 2026 01:02:03 UTC"}},
        {"x-amz-acl", {"private"}},
        {"Content-Length", {"12"}}},
       "PUT\n\napplication/x-gzip\nTue, 15 Dec 2026 01:02:03 UTC\nx-amz-acl:private\n"
       "/bucket/dump-60-ab.json.gz"},
      {"x-amz-date empties the date line whatever the order",
       "GET",
       "/b/k",
       {},
       {{"Date", {"D"}}, {"X-Amz-Date", {"Z"}}},
       "GET\n\n\n\nx-amz-date:Z\n/b/k"},
      {"x-amz lines lower-cased, sorted, values joined by commas",
       "PUT",
       "/b/k",
       {},
       {{"X-Amz-Meta-B", {"2", "3"}}, {"x-amz-acl", {"private"}}, {"Content-MD5", {"m"}}},
       "PUT\nm\n\n\nx-amz-acl:private\nx-amz-meta-b:2,3\n/b/k"},
      {"sub-resources sorted, other parameters ignored",
       "GET",
       "/b/k",
       {{"versionId", {"7"}}, {"acl", {""}}, {"prefix", {"x"}}, {"uploads", {""}}},
       {{"Date", {"D"}}},
       "GET\n\n\nD\n/b/k?acl&uploads&versionId=7"},
      {"Expires is the date line",
       "GET",
       "/b/k",
       {{"Expires", {"1175139620"}}},
       {{"Date", {"D"}}},
       "GET\n\n\n1175139620\n/b/k"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringToSign(c.method, c.path, c.params, c.headers), c.want) << c.name;
}

TEST(Sign, HeaderModeAddsAuthorization) {
  Multimap params;
  Multimap headers = {{"Date", {"Tue, 27 Mar 2007 19:36:42 +0000"}}};
  Sign("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "GET",
       "/awsexamplebucket1/photos/puppy.jpg", params, headers);
  ASSERT_EQ(headers["Authorization"].size(), 1u);
  EXPECT_EQ(headers["Authorization"][0], "AWS AKIAIOSFODNN7EXAMPLE:qgk2+6Sv9/oM7G3qLEjTH1a1l1g=");
  EXPECT_TRUE(params.empty());
}

TEST(Sign, ExpiresModeSignsInTheQuery) {
  Multimap params = {{"Expires", {"1175139620"}}};
  Multimap headers = {{"Date", {"ignored"}}};
  Sign("AK", "secret", "GET", "/b/k", params, headers);
  EXPECT_EQ(headers.count("Authorization"), 0u);
  EXPECT_EQ(params["AWSAccessKeyId"], std::vector<std::string>{"AK"});
  EXPECT_EQ(params["Signature"],
            std::vector<std::string>{SignatureOf("secret", "GET\n\n\n1175139620\n/b/k")});
}

}  // namespace
}  // namespace plx::archive
