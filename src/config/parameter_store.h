// Reading options from a cloud parameter store: one parameter per option under one or
// more path prefixes, fetched page by page with a non-recursive "parameters by path"
// request that asks for decrypted values.
//
// ParameterStoreClient is the seam between the paging and naming rules here and the
// signed HTTPS client (config/ssm_client.h); tests put a scripted client in its place.
// Threads: used on the start-up task only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace plx::config {

struct StoredParameter {
  std::optional<std::string> name;
  std::optional<std::string> value;
};

struct ParameterPage {
  std::vector<std::optional<StoredParameter>> parameters;  // absent entries are skipped
  std::optional<std::string> nextToken;
};

class ParameterStoreClient {
 public:
  virtual ~ParameterStoreClient() = default;
  // One page under `path` (which ends in "/"); `nextToken` is absent on the first call of
  // a path. An absent page (the service answered nothing) is a value, not an error.
  virtual core::Result<std::optional<ParameterPage>> GetParametersByPath(
      const std::string& path, const std::optional<std::string>& nextToken) = 0;
};

// Makes the client; a null client without an error means that none could be made.
using ParameterStoreFactory = std::function<core::Result<std::unique_ptr<ParameterStoreClient>>()>;

inline constexpr char kNoParameterStoreClient[] = "failed to create ssm client";
inline constexpr char kUnexpectedEof[] = "unexpected EOF";
// A service that keeps handing out new page tokens is cut off here (the default page
// holds ten parameters, so this is ten thousand options under one path).
inline constexpr int kMaxPagesPerPath = 1000;

struct ParameterStoreRead {
  std::map<std::string, std::string> values;  // option name -> text value
  core::Error error;                          // the first failed request; values so far kept
};

// Reads every prefix of the comma-separated `prefixes`, in order; an option found under
// an earlier prefix (or page) keeps that value. An empty text reads nothing and needs no
// client; otherwise `client` must not be null.
ParameterStoreRead ReadParameterStore(ParameterStoreClient* client, const std::string& prefixes);

}  // namespace plx::config
