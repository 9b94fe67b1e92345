// Region, endpoint and credentials from the standard AWS places; the signed
// request as it leaves for DynamoDB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "RequestDatabase/aws_config.hpp"
#include "RequestDatabase/dynamo_table.hpp"
#include "RequestDatabase/store_shared.hpp"
#include "support/expect_message.hpp"
#include "support/local_http_peer.hpp"
#include "support/process.hpp"

namespace krl {
namespace {

using test::LocalHttpPeer;

// The environment of a host with nothing configured but what the test sets:
// HOME points at an empty directory and the instance metadata service is off.
class AwsSetup : public ::testing::Test {
protected:
    // Because std::map::emplace leaves an existing key alone, a case that passes its own HOME or
    // AWS_EC2_METADATA_DISABLED keeps that value, and every other case gets the temporary home
    // with the metadata service switched off.
    AwsEnvironment env(std::map<std::string, std::string> vars) const {
        vars.emplace("HOME", home_.path());
        vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
        return AwsEnvironment(std::move(vars));
    }
    // The .aws directory is made first because the temporary home starts empty. Repeated calls are
    // harmless, since create_directories does nothing for a directory that already exists.
    void write_aws_file(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories(home_.file(".aws"));
        home_.write(".aws/" + name, text);
    }
    // gtest builds a new fixture for each test, so every test gets its own empty home, and files
    // written by one test never reach another.
    test::TempDir home_{"krl-aws-home"};
};

// Under the site profile, the indented "region = wrong" line belongs to the nested "s3 =" setting,
// so it must not count as the profile's region. The later top-level line supplies ap-south-1, and
// the "#" line is skipped as a comment.
TEST_F(AwsSetup, RegionComesFromTheEnvironmentThenTheProfile) {
    write_aws_file("config",
                   "[default]\nregion = eu-west-1\n\n[profile site]\n# comment\ns3 =\n  region = wrong\n"
                   "region = ap-south-1\n");
    // When both variables are set, AWS_REGION wins over AWS_DEFAULT_REGION.
    EXPECT_EQ(resolve_aws_region(env({{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "us-west-1"}})),
              "us-east-2");
    // Without AWS_REGION, AWS_DEFAULT_REGION is still taken before anything in the config file.
    EXPECT_EQ(resolve_aws_region(env({{"AWS_DEFAULT_REGION", "us-west-1"}})), "us-west-1");
    // With no variables, the region comes from the [default] section of the config file found
    // under HOME.
    EXPECT_EQ(resolve_aws_region(env({})), "eu-west-1");
    // AWS_PROFILE=site selects the "[profile site]" section; the profile name is looked up with
    // the "profile " prefix.
    EXPECT_EQ(resolve_aws_region(env({{"AWS_PROFILE", "site"}})), "ap-south-1");
    // A config file path that does not exist is not an error while a variable already gives the
    // region.
    EXPECT_EQ(resolve_aws_region(env({{"AWS_CONFIG_FILE", home_.file("none")}, {"AWS_REGION", "x-1"}})), "x-1");
    // With no variable and no readable file, resolution throws AwsConfigError instead of returning
    // an empty region.
    EXPECT_THROW(resolve_aws_region(env({{"AWS_CONFIG_FILE", home_.file("none")}})), AwsConfigError);
}

TEST_F(AwsSetup, EndpointComesFromTheServiceVariableTheGeneralOneOrTheRegion) {
    // The service-specific variable wins over the general one, and its trailing slash is removed
    // from the result.
    EXPECT_EQ(resolve_dynamodb_endpoint(env({{"AWS_ENDPOINT_URL_DYNAMODB", "http://127.0.0.1:8000/"},
                                             {"AWS_ENDPOINT_URL", "http://other:1"}}),
                                        "eu-west-1"),
              "http://127.0.0.1:8000");
    // The general variable is used when no service-specific one is set, and its scheme and port
    // are kept as given.
    EXPECT_EQ(resolve_dynamodb_endpoint(env({{"AWS_ENDPOINT_URL", "https://proxy.example:4443"}}), "eu-west-1"),
              "https://proxy.example:4443");
    // With no variable, the endpoint is built from the region as the region's public DynamoDB host
    // over https.
    EXPECT_EQ(resolve_dynamodb_endpoint(env({}), "eu-west-1"), "https://dynamodb.eu-west-1.amazonaws.com");
    // A cn- region takes the amazonaws.com.cn domain instead of amazonaws.com.
    EXPECT_EQ(resolve_dynamodb_endpoint(env({}), "cn-north-1"), "https://dynamodb.cn-north-1.amazonaws.com.cn");
    // An ftp scheme is refused with AwsConfigError rather than being passed on as an endpoint.
    EXPECT_THROW(resolve_dynamodb_endpoint(env({{"AWS_ENDPOINT_URL", "ftp://x"}}), "eu-west-1"), AwsConfigError);
}

TEST_F(AwsSetup, CredentialsComeFromTheEnvironmentThenTheFilesOfTheProfile) {
    // The credentials file holds static keys for the default profile, and for site it also holds a
    // session token.
    write_aws_file("credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
                                  "[site]\naws_access_key_id = SITEKEY\naws_secret_access_key = sitesecret\n"
                                  "aws_session_token = sitetoken\n");
    // The config file has keys only for the other profile, so that case can be answered only after
    // the credentials file has no section for it.
    write_aws_file("config", "[profile other]\naws_access_key_id = CFGKEY\naws_secret_access_key = cfgsecret\n");
    struct Case {
        std::map<std::string, std::string> vars;
        const char* key;
        const char* token;
        const char* source;
    };
    // Each case gives the environment, the expected access key and session token, and the source
    // label the provider reports. In the second case, an access key id set without a secret is not
    // used, and the default profile of the credentials file answers instead.
    const Case cases[] = {
        {{{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}, {"AWS_SESSION_TOKEN", "tok"}},
         "ENVKEY", "tok", "environment"},
        {{{"AWS_ACCESS_KEY_ID", "HALF"}}, "FILEKEY", "", "shared credentials file"},
        {{{"AWS_PROFILE", "site"}}, "SITEKEY", "sitetoken", "shared credentials file"},
        {{{"AWS_PROFILE", "other"}}, "CFGKEY", "", "shared config file"},
    };
    for (const auto& c : cases) {
        // A fresh provider is made for each case, so no credentials cached from an earlier case
        // can answer.
        AwsCredentialsProvider provider(env(c.vars));
        const AwsCredentials credentials = provider.get();
        EXPECT_EQ(credentials.access_key_id, c.key);
        EXPECT_EQ(credentials.session_token, c.token);
        EXPECT_EQ(credentials.source, c.source);
        // Static keys from the environment or the files carry no expiration, so they are never
        // renewed.
        EXPECT_FALSE(credentials.expiration);
    }
    // A profile named in neither file fails; there is no fallback to the default profile.
    AwsCredentialsProvider none(env({{"AWS_PROFILE", "nobody"}}));
    EXPECT_THROW(none.get(), AwsConfigError);
}

// The JSON body that both the container agent and the metadata service answer with here. Only the
// key and the expiration vary, so a test can tell which fetch produced a result and whether it is
// due for renewal.
std::string temporary_credentials(const std::string& key, const std::string& expiration) {
    return "{\"Code\": \"Success\", \"AccessKeyId\": \"" + key +
           "\", \"SecretAccessKey\": \"tmpsecret\", \"Token\": \"session-token\", \"Expiration\": \"" +
           expiration + "\"}";
}

TEST_F(AwsSetup, ContainerCredentialsAreFetchedWithTheAuthorizationToken) {
    LocalHttpPeer agent(LocalHttpPeer::answer(200, temporary_credentials("ASIACONTAINER", "2099-01-01T00:00:00Z")));
    home_.write("token", "container-auth\n");
    // The full URI points at the loopback peer, which the plain-http rule permits.
    AwsCredentialsProvider provider(env({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url() + "/v2/credentials"},
                                         {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", home_.file("token")}}));
    const AwsCredentials credentials = provider.get();
    EXPECT_EQ(credentials.access_key_id, "ASIACONTAINER");
    EXPECT_EQ(credentials.session_token, "session-token");
    EXPECT_TRUE(credentials.expiration);
    // The expiration is far in the future, so this call returns the cached credentials; the single
    // recorded request below proves that no second fetch was made.
    provider.get();  // far from expiring: kept
    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v2/credentials");
    // The Authorization header carries the token file's contents with the trailing newline
    // stripped.
    EXPECT_EQ(requests[0].header("Authorization").value_or(""), "container-auth");
}

TEST_F(AwsSetup, ContainerCredentialsOverPlainHttpOnlyFromLoopbackOrTheAgent) {
    // Plain http to an address that is neither loopback nor the agent is refused at get() with
    // AwsConfigError.
    AwsCredentialsProvider provider(env({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://198.51.100.7/creds"}}));
    EXPECT_THROW(provider.get(), AwsConfigError);
}

TEST_F(AwsSetup, InstanceMetadataCredentialsUseASessionTokenAndAreRenewedBeforeExpiry) {
    const std::string soon = "2000-01-01T00:00:00Z";  // already within the renewal margin
    // Each fetch takes three answers: a session token, the role name, then the credentials. Six
    // answers therefore cover exactly two fetches, and the first role name ends with a newline.
    LocalHttpPeer imds(LocalHttpPeer::answers({{200, "imds-token"},
                                               {200, "visitor-role\n"},
                                               {200, temporary_credentials("ASIAFIRST", soon)},
                                               {200, "imds-token"},
                                               {200, "visitor-role"},
                                               {200, temporary_credentials("ASIASECOND", "2099-01-01T00:00:00Z")}}));
    // The environment is built directly rather than through env(), because env() would switch the
    // metadata service off. HOME still points at the empty home, so no file supplies credentials,
    // and the endpoint variable sends every metadata request to the peer.
    AwsCredentialsProvider provider(
        AwsEnvironment({{"HOME", home_.path()}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}}));
    // The first credentials have an expiration that has already passed, so the second get()
    // fetches again, and the third keeps ASIASECOND without a seventh request.
    EXPECT_EQ(provider.get().access_key_id, "ASIAFIRST");
    EXPECT_EQ(provider.get().access_key_id, "ASIASECOND");
    EXPECT_EQ(provider.get().access_key_id, "ASIASECOND");

    const auto requests = imds.requests();
    ASSERT_EQ(requests.size(), 6u);
    // A session token is obtained by PUT before any metadata read.
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/latest/api/token");
    EXPECT_EQ(requests[0].header("X-aws-ec2-metadata-token-ttl-seconds").value_or(""), "21600");
    // The role is listed at the directory path, which ends in a slash.
    EXPECT_EQ(requests[1].target, "/latest/meta-data/iam/security-credentials/");
    // The role name's trailing newline from the listing is trimmed before the name is appended to
    // the path.
    EXPECT_EQ(requests[2].target, "/latest/meta-data/iam/security-credentials/visitor-role");
    // Every metadata read sends the token returned by the PUT.
    EXPECT_EQ(requests[2].header("X-aws-ec2-metadata-token").value_or(""), "imds-token");
}

TEST_F(AwsSetup, WithoutAnySourceTheErrorSaysWhereToPutCredentials) {
    AwsCredentialsProvider provider(env({}));
    try {
        provider.get();
        // This line is reached only if get() returns, which would mean some credential source was
        // found on an unconfigured host.
        ADD_FAILURE() << "no failure";
    } catch (const AwsConfigError& e) {
        // The message must name AWS_ACCESS_KEY_ID, so a user learns one place to put credentials.
        EXPECT_NE(std::string(e.what()).find("AWS_ACCESS_KEY_ID"), std::string::npos) << e.what();
    }
}

TEST_F(AwsSetup, CallsAreSignedWithSignatureVersionFourIncludingTheSessionToken) {
    LocalHttpPeer dynamodb(LocalHttpPeer::answer(200, "{\"Items\": [], \"Count\": 0}"));
    // Static keys with a session token, an explicit region and the local peer as endpoint: every
    // request goes to the peer and can be inspected.
    DynamoTable table("visitor_requests", env({{"AWS_REGION", "eu-central-1"},
                                               {"AWS_ACCESS_KEY_ID", "ASIAKEY"},
                                               {"AWS_SECRET_ACCESS_KEY", "secret"},
                                               {"AWS_SESSION_TOKEN", "the-session"},
                                               {"AWS_ENDPOINT_URL_DYNAMODB", dynamodb.url()}}));
    const DynamoReply reply = table.call("Scan", {});
    EXPECT_EQ(reply.status, 200);
    const auto requests = dynamodb.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/");
    EXPECT_EQ(request.body, "{\"TableName\": \"visitor_requests\"}");
    // The target header is the service version prefix joined to the operation name with a dot.
    EXPECT_EQ(request.header("X-Amz-Target").value_or(""), "DynamoDB_20120810.Scan");
    EXPECT_EQ(request.header("Content-Type").value_or(""), "application/x-amz-json-1.0");
    EXPECT_EQ(request.header("X-Amz-Security-Token").value_or(""), "the-session");
    const std::string authorization = request.header("Authorization").value_or("");
    // rfind with position 0 matches only at the start, so this is a prefix check: the algorithm
    // name followed by the credential scope, which starts with the access key.
    EXPECT_EQ(authorization.rfind("AWS4-HMAC-SHA256 Credential=ASIAKEY/", 0), 0u) << authorization;
    // The credential scope ends with the region, the service name and the terminator, in that
    // order.
    EXPECT_NE(authorization.find("/eu-central-1/dynamodb/aws4_request"), std::string::npos) << authorization;
    // The signed header names are lowercase and sorted, joined by semicolons. The following ", "
    // shows that the list holds these five names and nothing more.
    EXPECT_NE(authorization.find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target, "),
              std::string::npos)
        << authorization;
    // The secret is used only to derive the signature and never appears in the header.
    EXPECT_EQ(authorization.find("secret"), std::string::npos);
}

TEST(CloudTableSlot, IsMadeAgainAfterAFailedFirstTry) {
    // setenv and unsetenv change the environment of the whole test process, so AWS_REGION is saved
    // here and put back at the end.
    const char* saved = std::getenv("AWS_REGION");
    const std::string saved_region = saved ? saved : "";
    ::unsetenv("AWS_REGION");
    ::unsetenv("AWS_DEFAULT_REGION");
    ::setenv("AWS_CONFIG_FILE", "/nonexistent/aws-config", 1);
    DynamoTableSlot slot("visitor_requests");
    EXPECT_THROW(slot.get(), AwsConfigError);
    ::setenv("AWS_REGION", "eu-north-1", 1);
    // After the failure, the same slot builds the table again instead of keeping the failure.
    const auto table = slot.get();
    EXPECT_EQ(table->region(), "eu-north-1");
    // Once built, the table is shared: later calls return the same pointer.
    EXPECT_EQ(slot.get(), table);  // then shared
    ::unsetenv("AWS_CONFIG_FILE");
    // These are EXPECT checks, not ASSERTs, so these restoring lines run even when a check above
    // fails.
    if (saved) ::setenv("AWS_REGION", saved_region.c_str(), 1);
    else ::unsetenv("AWS_REGION");
}

}  // namespace
}  // namespace krl
