// The parameter-store client against a loopback stand-in (tests/config/ssm_standin.py)
// that checks every signature with botocore's independent Signature Version 4 code and
// also plays the instance-metadata service.
#include "config/ssm_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace plx::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;

class SsmStandIn {
 public:
  SsmStandIn(const fs::path& dir, const Json& script) : log_(dir / "requests.jsonl") {
    const fs::path scriptPath = dir / "script.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child can read it.
    std::ofstream(scriptPath) << script.dump();
    const char* src = std::getenv("PLX_SOURCE_DIR");
    const std::string py = std::string(src ? src : ".") + "/tests/config/ssm_standin.py";
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    // The child must close its copy of in[1]: while it held that write end, it would not see end
    // of file when the parent closes stdin_. If exec fails, _exit leaves without running the test
    // process's exit handlers.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // The system's interpreter, where the distribution's botocore package lives.
      const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
      ::execlp(python, python, py.c_str(), scriptPath.c_str(), log_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Kept open on purpose, since closing it is the signal that ends the child.
    stdin_ = in[1];
    // Reading stops at the newline or at end of file. A child that dies early therefore gives an
    // empty line, which atoi turns into port 0, and the check below fails instead of the test
    // hanging.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << "the stand-in did not start (is python3-botocore installed?)";
  }
  // Closes the child's standard input first, then reaps it. The reverse order would wait forever
  // for a child that is itself waiting for end of file.
  ~SsmStandIn() {
    ::close(stdin_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Reads the log afresh on each call, one JSON object per line, in the order logged. A log that
  // does not exist yet gives an empty list.
  std::vector<Json> Requests() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Builds one answer page. The map sorts parameters by name, and an empty next leaves NextToken out
// altogether, which marks the last page.
Json Page(std::map<std::string, std::string> params, std::string next = "") {
  Json p = {{"Parameters", Json::array()}};
  for (auto& [n, v] : params)
    p["Parameters"].push_back({{"Name", n}, {"Value", v}, {"Type", "String"}});
  if (!next.empty()) p["NextToken"] = next;
  return p;
}

// Credentials, region and endpoints come from env_ and a temporary home directory, so a test
// changes them without touching the process environment.
class SsmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; leftovers under the same name are removed
    // before use.
    dir_ = fs::temp_directory_path() /
           ("ssm_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    // Off by default, so a lookup that finds nothing else does not turn to a metadata service. The
    // metadata test erases this entry.
    env_["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  void TearDown() override { fs::remove_all(dir_); }

  AwsLookup Lookup() {
    AwsLookup l;
    // Looks in env_ at call time, so later changes are seen. It captures the fixture, which must
    // outlive the lookup.
    l.env = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env_.find(n);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    l.home = (dir_ / "home").string();
    return l;
  }
  Json BaseScript() {
    return {{"access_key", "AKIDEXAMPLE"},
            {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
            {"pages", Json::object()}};
  }
  void EnvCredentials(const SsmStandIn& s) {
    env_["AWS_ACCESS_KEY_ID"] = "AKIDEXAMPLE";
    env_["AWS_SECRET_ACCESS_KEY"] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    env_["AWS_REGION"] = "eu-west-1";
    env_["AWS_ENDPOINT_URL_SSM"] = s.Url();
  }
  // Parse of a configuration whose only source is the parameter store.
  std::string ParseWithStore(const std::string& prefixes, std::string& token, int64_t& backlog) {
    // A fresh Config for each call lets one test parse several times; the member keeps the last
    // one for SourceOf.
    c_ = std::make_unique<Config>();
    c_->Name = "prog";
    c_->EnvPrefix = "PLX";
    c_->SetEnvironment({});
    c_->Init();
    c_->Flags().StringVar(&token, "api-token", "", "");
    c_->Flags().Int64Var(&backlog, "backlog", 5, "");
    c_->SetParameterStoreFactory([this] { return MakeSsmClientWith(Lookup()); });
    // Success is the empty message, which is what callers compare with.
    return c_->Parse({"-parameter-store-prefix", prefixes}).message();
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Config> c_;
};

// Two pages for the first prefix and one for the second make three requests. Both prefixes offer
// api-token, and the earlier one wins with tok-a.
TEST_F(SsmClientTest, PagesOfTwoPrefixesWithEnvironmentCredentials) {
  Json script = BaseScript();
  script["pages"]["/plx/agent/"] = Json::array(
      {Page({{"/plx/agent/api-token", "tok-a"}}, "p2"), Page({{"/plx/agent/backlog", "9"}})});
  script["pages"]["/plx/global/"] = Json::array({Page({{"/plx/global/api-token", "tok-b"}})});
  SsmStandIn s(dir_, script);
  EnvCredentials(s);
  std::string token;
  int64_t backlog = 0;
  // The first prefix lacks its final slash; the requests below show it added.
  ASSERT_EQ(ParseWithStore("/plx/agent,/plx/global/", token, backlog), "");
  EXPECT_EQ(token, "tok-a");
  EXPECT_EQ(backlog, 9);
  EXPECT_EQ(c_->SourceOf("backlog"), "awsps");
  const std::vector<Json> reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const Json& r : reqs) {
    EXPECT_EQ(r["signature"], "ok");
    EXPECT_EQ(r["target"], "AmazonSSM.GetParametersByPath");
    EXPECT_EQ(r["request"]["WithDecryption"], true);
  }
  // Comparing the whole object also proves that a first request carries no NextToken.
  EXPECT_EQ(reqs[0]["request"], (Json{{"Path", "/plx/agent/"}, {"WithDecryption", true}}));
  EXPECT_EQ(reqs[1]["request"]["NextToken"], "p2");
  // The paging token of the first prefix must not carry over to the second.
  EXPECT_EQ(reqs[2]["request"], (Json{{"Path", "/plx/global/"}, {"WithDecryption", true}}));
}

TEST_F(SsmClientTest, SessionTokenIsSignedAndSent) {
  Json script = BaseScript();
  // The slash and plus would expose a token that was altered on its way into the header.
  script["token"] = "session/token+1";
  script["pages"]["/p/"] = Json::array({Page({{"/p/api-token", "t"}})});
  SsmStandIn s(dir_, script);
  EnvCredentials(s);
  env_["AWS_SESSION_TOKEN"] = "session/token+1";
  std::string token;
  int64_t backlog = 0;
  ASSERT_EQ(ParseWithStore("/p", token, backlog), "");
  EXPECT_EQ(token, "t");
  EXPECT_EQ(s.Requests().at(0)["signature"], "ok");
}

TEST_F(SsmClientTest, WrongSecretIsRefusedByTheService) {
  SsmStandIn s(dir_, BaseScript());
  EnvCredentials(s);
  // Must follow EnvCredentials, which would overwrite it with the matching secret.
  env_["AWS_SECRET_ACCESS_KEY"] = "not-the-secret";
  std::string token;
  int64_t backlog = 0;
  EXPECT_EQ(ParseWithStore("/p", token, backlog),
            "parameter store: GetParametersByPath /p/: InvalidSignatureException: signature "
            "mismatch");
  // Refused requests are logged too, so this shows the request did reach the service.
  EXPECT_EQ(s.Requests().at(0)["signature"], "signature mismatch");
}

// The default profile holds wrong keys and another region, so success is possible only through
// ops. Its section is named "ops" in the credentials file but "profile ops" in the config file.
TEST_F(SsmClientTest, SharedFilesWithProfile) {
  Json script = BaseScript();
  // Integer options accept a hexadecimal prefix: 0x10 arrives as 16.
  script["pages"]["/p/"] = Json::array({Page({{"/p/backlog", "0x10"}})});
  SsmStandIn s(dir_, script);
  fs::create_directories(dir_ / "home" / ".aws");
  std::ofstream(dir_ / "home" / ".aws" / "credentials")
      << "[default]\naws_access_key_id = WRONG\naws_secret_access_key = WRONG\n\n"
      << "[ops]\naws_access_key_id = AKIDEXAMPLE\n"
      << "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\n";
  std::ofstream(dir_ / "home" / ".aws" / "config")
      << "[default]\nregion = us-east-1\n[profile ops]\nregion = ap-south-1\n";
  env_["AWS_PROFILE"] = "ops";
  // The general endpoint variable is used here, not the one specific to the service.
  env_["AWS_ENDPOINT_URL"] = s.Url();
  std::string token;
  int64_t backlog = 0;
  ASSERT_EQ(ParseWithStore("/p", token, backlog), "");
  EXPECT_EQ(backlog, 16);
  core::Result<std::string> region = ResolveRegion(Lookup());
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(region.value(), "ap-south-1");
}

TEST_F(SsmClientTest, InstanceMetadataWithSessionToken) {
  Json script = BaseScript();
  script["access_key"] = "ASIAROLE";
  script["secret_key"] = "role-secret";
  script["token"] = "role-session";
  script["imds"] = {{"role", "agent-role"},
                    {"access_key", "ASIAROLE"},
                    {"secret_key", "role-secret"},
                    {"token", "role-session"},
                    {"region", "sa-east-1"}};
  script["pages"]["/m/"] = Json::array({Page({{"/m/api-token", "from-role"}})});
  SsmStandIn s(dir_, script);
  env_.erase("AWS_EC2_METADATA_DISABLED");
  // The trailing slash checks that an endpoint written this way still works.
  env_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = s.Url() + "/";
  env_["AWS_ENDPOINT_URL_SSM"] = s.Url();
  // No region variable or file is set, so the answer can only come from the metadata service.
  core::Result<std::string> region = ResolveRegion(Lookup());
  ASSERT_TRUE(region.ok()) << region.error().message();
  EXPECT_EQ(region.value(), "sa-east-1");
  std::string token;
  int64_t backlog = 0;
  ASSERT_EQ(ParseWithStore("/m", token, backlog), "");
  EXPECT_EQ(token, "from-role");
}

TEST_F(SsmClientTest, BadAnswers) {
  Json script = BaseScript();
  // Each raw entry is a status and a body returned as they stand, in place of pages.
  script["raw"]["/garbled/"] = {200, "{not json"};
  script["raw"]["/empty/"] = {200, ""};
  script["raw"]["/array/"] = {200, "[1]"};
  // Only the part of the type after "#" appears in the expected message.
  script["raw"]["/denied/"] = {400,
                               R"({"__type":"com.amazon#AccessDeniedException","message":"no"})"};
  // With a body that is not JSON, the message falls back to the HTTP status.
  script["raw"]["/broken/"] = {503, "<html>"};
  SsmStandIn s(dir_, script);
  EnvCredentials(s);
  std::string token;
  int64_t backlog = 0;
  EXPECT_THAT(ParseWithStore("/garbled", token, backlog), HasSubstr("parameter store: "));
  // An empty body is reported without the "parameter store: " prefix of the other errors.
  EXPECT_EQ(ParseWithStore("/empty", token, backlog), "unexpected EOF");
  EXPECT_EQ(ParseWithStore("/array", token, backlog),
            "parameter store: the answer is not a JSON object");
  EXPECT_EQ(ParseWithStore("/denied", token, backlog),
            "parameter store: GetParametersByPath /denied/: AccessDeniedException: no");
  EXPECT_EQ(ParseWithStore("/broken", token, backlog),
            "parameter store: GetParametersByPath /broken/: 503 Service Unavailable");
}

// Region and credentials are both missing at first, and the region is reported first. Once
// AWS_DEFAULT_REGION supplies one, the credentials error shows.
TEST_F(SsmClientTest, NothingToResolve) {
  std::string token;
  int64_t backlog = 0;
  EXPECT_THAT(ParseWithStore("/p", token, backlog), HasSubstr("no AWS region found"));
  env_["AWS_DEFAULT_REGION"] = "eu-north-1";
  EXPECT_THAT(ParseWithStore("/p", token, backlog), HasSubstr("no AWS credentials found"));
}

TEST(SignV4Test, KnownRequestSignature) {
  // The published example of the signing algorithm's test suite (a GET with two query
  // parameters and no body): a change to any canonical step changes the signature.
  const AwsCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  const std::string auth =
      SignV4("GET", "/", "Param1=value1&Param2=value2",
             {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, "",
             "us-east-1", "service", creds, "20150830T123600Z");
  // The scope's date is the first eight characters of the timestamp, and the header names come out
  // in lower case, joined by semicolons.
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500");
}

}  // namespace
}  // namespace plx::config
