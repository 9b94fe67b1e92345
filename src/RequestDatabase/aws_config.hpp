#pragma once
// Region, endpoint and credentials for the cloud store, from the standard AWS
// places a site already uses, in the usual order:
//   region:      AWS_REGION, AWS_DEFAULT_REGION, then `region` of the profile
//                in the shared config file;
//   endpoint:    AWS_ENDPOINT_URL_DYNAMODB, AWS_ENDPOINT_URL, else the
//                region's public DynamoDB endpoint;
//   credentials: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (/ AWS_SESSION_TOKEN);
//                the profile in the shared credentials file, then in the
//                shared config file; the container credentials endpoint
//                (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI with
//                AWS_CONTAINER_AUTHORIZATION_TOKEN[_FILE]); the EC2 instance
//                metadata service (IMDSv2, then v1), unless
//                AWS_EC2_METADATA_DISABLED is true.
// The profile is AWS_PROFILE (else AWS_DEFAULT_PROFILE, else "default"); the
// files are AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/config
// and ~/.aws/credentials. The region is never asked of the instance metadata
// service, so a machine without any AWS configuration sends nothing anywhere.
//
// Failures: AwsConfigError (an internal error) naming what is missing or
// which source failed; no secret value is ever part of a message.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace krl {

class AwsConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A snapshot of the environment variables the chain reads.
class AwsEnvironment {
public:
    AwsEnvironment() = default;
    explicit AwsEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
    static AwsEnvironment from_process();
    // Present and non-empty.
    std::optional<std::string> get(const std::string& name) const;

private:
    std::map<std::string, std::string> vars_;
};

// The sections of a shared config or credentials file: profile name ->
// key -> value. "[profile NAME]" in the config file names profile NAME.
using AwsProfiles = std::map<std::string, std::map<std::string, std::string>>;
AwsProfiles parse_aws_profiles(const std::string& text, bool config_file);

std::string aws_profile_name(const AwsEnvironment& env);
std::string resolve_aws_region(const AwsEnvironment& env);
std::string resolve_dynamodb_endpoint(const AwsEnvironment& env, const std::string& region);

struct AwsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty for long-term keys
    // When temporary credentials stop working; none for long-term keys.
    std::optional<std::chrono::system_clock::time_point> expiration;
    std::string source;  // "environment", "shared credentials file", ...
};

// The credential chain with its result kept: temporary credentials are
// fetched again five minutes before they expire (the old ones serve while
// they are still valid if fetching fails); keys from the shared files are read
// again every five minutes, so rotated keys are picked up. Thread-safe.
class AwsCredentialsProvider {
public:
    explicit AwsCredentialsProvider(AwsEnvironment env) : env_(std::move(env)) {}
    AwsCredentials get();

private:
    AwsCredentials resolve() const;
    AwsEnvironment env_;
    std::mutex mutex_;
    std::optional<AwsCredentials> current_;
    std::chrono::steady_clock::time_point resolved_at_{};
};

// "2026-12-17T10:00:00Z" (fraction and offset allowed) as a time point.
std::optional<std::chrono::system_clock::time_point> parse_iso8601_utc(const std::string& text);

}  // namespace krl
