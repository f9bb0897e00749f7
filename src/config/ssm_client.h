// The parameter-store client: GetParametersByPath over HTTPS, signed with AWS Signature
// Version 4, with the usual resolution of credentials and region.
//
// Credentials, first found wins: AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+
// AWS_SESSION_TOKEN); the profile AWS_PROFILE ("default") of the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials) and of the config file
// (AWS_CONFIG_FILE, else ~/.aws/config, section "profile NAME" or "default"); the
// instance role from instance metadata with a session token. Region: AWS_REGION,
// AWS_DEFAULT_REGION, the profile's "region" in the config file, instance metadata.
// Instance metadata is asked at AWS_EC2_METADATA_SERVICE_ENDPOINT (default the link-local
// service address) unless AWS_EC2_METADATA_DISABLED is "true". The service endpoint is
// AWS_ENDPOINT_URL_SSM, else AWS_ENDPOINT_URL, else https://ssm.REGION.amazonaws.com.
//
// Requests go through the process-wide HTTP transport as it is at the time (the agent's
// proxy and certificate options are not applied yet when options are read).
// Threads: one client is used by one thread at a time. Secrets never appear in errors.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/parameter_store.h"
#include "core/error.h"

namespace plx::config {

struct AwsCredentials {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;  // empty: none
};

// Where the resolution looks: the environment and the home directory.
struct AwsLookup {
  std::function<std::optional<std::string>(const std::string&)> env;
  std::string home;
  // The process's own environment and $HOME.
  static AwsLookup Process();
};

core::Result<AwsCredentials> ResolveCredentials(const AwsLookup& lookup);
core::Result<std::string> ResolveRegion(const AwsLookup& lookup);

// The Authorization header value of a request signed with Signature Version 4.
// `headers` are the signed headers (names in any case); `amzDate` is "YYYYMMDDTHHMMSSZ".
std::string SignV4(std::string_view method, std::string_view path, std::string_view query,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string_view body, std::string_view region, std::string_view service,
                   const AwsCredentials& creds, std::string_view amzDate);

class SsmClient final : public ParameterStoreClient {
 public:
  SsmClient(std::string endpoint, std::string region, AwsCredentials creds);
  core::Result<std::optional<ParameterPage>> GetParametersByPath(
      const std::string& path, const std::optional<std::string>& nextToken) override;

 private:
  std::string endpoint_;
  std::string region_;
  AwsCredentials creds_;
};

// The factory Config::Parse uses: resolves region and credentials from the process.
core::Result<std::unique_ptr<ParameterStoreClient>> MakeSsmClient();
core::Result<std::unique_ptr<ParameterStoreClient>> MakeSsmClientWith(const AwsLookup& lookup);

}  // namespace plx::config
