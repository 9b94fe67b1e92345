/*
 * Works out the region, the DynamoDB endpoint and the credentials for the request store. The
 * sources are an AwsEnvironment snapshot (only AWS_* variables and HOME, with empty values counted
 * as unset), the shared config and credentials files, and HTTP metadata endpoints.
 * AwsCredentialsProvider::resolve tries these in a fixed order: environment keys, the shared
 * credentials file, the shared config file, the container endpoint, then instance metadata. get()
 * caches the result under a mutex, renews it before expiry or re-reads file keys on a timer, and
 * keeps returning still-valid credentials when a renewal fails. Metadata failures (no answer, a
 * bad status or unreadable JSON) raise AwsConfigError.
 */
#include "RequestDatabase/aws_config.hpp"

#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "RequestDatabase/curl_handles.hpp"
#include "utils/json_text.hpp"

extern char** environ;

namespace krl {

namespace json = boost::json;

namespace {

using Clock = std::chrono::system_clock;

// Temporary credentials are renewed this long before they expire; keys read
// from the shared files are read again after the same time.
constexpr auto kRefreshMargin = std::chrono::minutes(5);

// Container and instance metadata endpoints answer at once or not at all.
constexpr long kMetadataConnectTimeoutMs = 1'000;
constexpr long kMetadataTotalTimeoutMs = 3'000;
constexpr std::size_t kMetadataMaxBody = 64 * 1024;

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A missing or unreadable file reads as empty text, which parses to no profiles.
std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An explicitly named file wins, and otherwise the file is .aws/<name> under HOME. With neither,
// the path is empty and profile_of returns no settings.
std::string home_file(const AwsEnvironment& env, const char* variable, const char* name) {
    if (auto path = env.get(variable)) return *path;
    const auto home = env.get("HOME");
    return home ? *home + "/.aws/" + name : std::string();
}

std::map<std::string, std::string> profile_of(const AwsEnvironment& env, const char* variable, const char* name,
                                              bool config_file) {
    const std::string path = home_file(env, variable, name);
    if (path.empty()) return {};
    AwsProfiles profiles = parse_aws_profiles(read_text_file(path), config_file);
    auto found = profiles.find(aws_profile_name(env));
    return found == profiles.end() ? std::map<std::string, std::string>{} : found->second;
}

// The key id and the secret must both be present and non-empty, or resolve moves on to the next
// source. File keys carry no expiration, so get() re-reads them on a timer instead.
std::optional<AwsCredentials> keys_of(const std::map<std::string, std::string>& profile, const char* source) {
    const auto id = profile.find("aws_access_key_id");
    const auto secret = profile.find("aws_secret_access_key");
    if (id == profile.end() || secret == profile.end() || id->second.empty() || secret->second.empty())
        return std::nullopt;
    AwsCredentials credentials{id->second, secret->second, "", std::nullopt, source};
    if (const auto token = profile.find("aws_session_token"); token != profile.end())
        credentials.session_token = token->second;
    return credentials;
}

struct MetadataReply {
    long status = 0;
    std::string body;
};

// Returning 0 aborts the transfer once the body would pass 64 KiB, and metadata_request then
// throws.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    const std::size_t n = size * count;
    if (body->size() + n > kMetadataMaxBody) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}

// One small request to a metadata endpoint; AwsConfigError when no answer comes.
MetadataReply metadata_request(const std::string& method, const std::string& url,
                               const std::vector<std::string>& headers, const char* what) {
    aws::CurlEasy curl(curl_easy_init());
    if (!curl) throw AwsConfigError(std::string(what) + ": cannot create an HTTP handle");
    aws::CurlList header_list;
    for (const auto& header : headers) aws::append_header(header_list, header);
    MetadataReply reply;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kMetadataConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kMetadataTotalTimeoutMs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    // Only a transport failure throws here; the HTTP status is left for the caller to judge.
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) throw AwsConfigError(std::string(what) + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// The JSON answer of the container and instance metadata endpoints.
AwsCredentials credentials_from_json(const std::string& body, const char* source) {
    json::value parsed;
    try {
        parsed = parse_json(body);
    } catch (const std::exception&) {
        throw AwsConfigError(std::string(source) + ": the answer is not JSON");
    }
    const auto* object = parsed.if_object();
    // A missing key, a non-string value and a non-object answer all read as empty text.
    auto text = [object](const char* key) -> std::string {
        const json::value* v = object ? object->if_contains(key) : nullptr;
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    // An absent Code is accepted, and any value other than Success is a refusal.
    if (const std::string code = text("Code"); !code.empty() && code != "Success")
        throw AwsConfigError(std::string(source) + ": credentials refused (" + code + ")");
    AwsCredentials credentials{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), std::nullopt, source};
    if (credentials.access_key_id.empty() || credentials.secret_access_key.empty())
        throw AwsConfigError(std::string(source) + ": the answer holds no credentials");
    // Expiration is optional, but a present one must parse.
    if (const std::string expiration = text("Expiration"); !expiration.empty()) {
        credentials.expiration = parse_iso8601_utc(expiration);
        if (!credentials.expiration)
            throw AwsConfigError(std::string(source) + ": unreadable expiration time " + expiration);
    }
    return credentials;
}

// Plain HTTP is accepted only towards the container agent's own addresses
// and the loopback interface, where nothing can listen in.
bool container_url_allowed(const std::string& url) {
    // https is accepted for any host. http is accepted only for localhost, any 127.* address,
    // [::1] and the listed container agent addresses, and any other scheme or unparsable URL is
    // refused. Scheme and host are compared in lower case.
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return false;
    const std::string scheme = lower(std::string(parsed->scheme()));
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    const std::string host = lower(std::string(parsed->host()));
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]" || host == "169.254.170.2" ||
           host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

std::optional<AwsCredentials> container_credentials(const AwsEnvironment& env) {
    std::string url;
    if (const auto relative = env.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
        url = "http://169.254.170.2" + *relative;
    } else if (const auto full = env.get("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
        if (!container_url_allowed(*full))
            throw AwsConfigError("AWS_CONTAINER_CREDENTIALS_FULL_URI must be https, or http to a loopback or "
                                 "container agent address");
        url = *full;
    } else {
        return std::nullopt;
    }
    std::vector<std::string> headers;
    std::string authorization;
    // A token file, read and trimmed on every call, wins over the token variable. An empty or
    // unreadable file is an error rather than a fallback.
    if (const auto file = env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
        authorization = trim(read_text_file(*file));
        if (authorization.empty())
            throw AwsConfigError("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE names an empty or unreadable file");
    } else if (const auto token = env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
        authorization = *token;
    }
    // A CR or LF would split the Authorization header into further header lines.
    if (authorization.find_first_of("\r\n") != std::string::npos)
        throw AwsConfigError("The container authorization token holds a line break");
    if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
    const MetadataReply reply = metadata_request("GET", url, headers, "Container credentials");
    if (reply.status != 200)
        throw AwsConfigError("Container credentials: HTTP status " + std::to_string(reply.status));
    return credentials_from_json(reply.body, "container credentials");
}

std::optional<AwsCredentials> instance_credentials(const AwsEnvironment& env) {
    if (const auto disabled = env.get("AWS_EC2_METADATA_DISABLED"); disabled && lower(*disabled) == "true")
        return std::nullopt;
    std::string base = env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
    while (!base.empty() && base.back() == '/') base.pop_back();

    // IMDSv2 first; an endpoint that refuses tokens (v1 only) is asked without one.
    std::vector<std::string> headers;
    // Asks for a token lifetime of 21600 seconds, which is six hours. With no answer at all,
    // metadata_request throws here.
    const MetadataReply token = metadata_request("PUT", base + "/latest/api/token",
                                                 {"X-aws-ec2-metadata-token-ttl-seconds: 21600"},
                                                 "Instance metadata");
    // A 200 answer of one non-empty line is the IMDSv2 token. A 403, 404 or 405 means the endpoint
    // hands out no tokens, and the later requests go without one. Any other status stops here.
    if (token.status == 200 && !token.body.empty() && token.body.find_first_of("\r\n") == std::string::npos)
        headers.push_back("X-aws-ec2-metadata-token: " + token.body);
    else if (token.status != 403 && token.status != 404 && token.status != 405)
        throw AwsConfigError("Instance metadata: token request answered HTTP status " +
                             std::to_string(token.status));

    const std::string path = base + "/latest/meta-data/iam/security-credentials/";
    const MetadataReply roles = metadata_request("GET", path, headers, "Instance metadata");
    if (roles.status != 200)
        throw AwsConfigError("Instance metadata: no instance role (HTTP status " + std::to_string(roles.status) +
                             ")");
    // The first line of the listing names the role. It is appended to the URL path, so an empty
    // name, or one with '/', '?', '#', '%' or a space, is refused.
    const std::string role = trim(roles.body.substr(0, roles.body.find('\n')));
    if (role.empty() || role.find_first_of("/?#% ") != std::string::npos)
        throw AwsConfigError("Instance metadata: no instance role");
    const MetadataReply reply = metadata_request("GET", path + role, headers, "Instance metadata");
    if (reply.status != 200)
        throw AwsConfigError("Instance metadata: credentials answered HTTP status " +
                             std::to_string(reply.status));
    return credentials_from_json(reply.body, "instance metadata");
}

}  // namespace

namespace aws {
// curl_slist_append returns null on failure and leaves the list as it was. Releasing before reset
// keeps the owner from freeing nodes that grown still links to.
void append_header(CurlList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}
}  // namespace aws

// Keeps only names beginning AWS_, plus HOME. Entries without '=' are skipped, and emplace keeps
// the first of any duplicate names.
AwsEnvironment AwsEnvironment::from_process() {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = text.substr(0, equals);
        if (name.rfind("AWS_", 0) == 0 || name == "HOME")
            vars.emplace(std::string(name), std::string(text.substr(equals + 1)));
    }
    return AwsEnvironment(std::move(vars));
}

// An empty value is reported as unset, so AWS_PROFILE= falls back as a missing variable would.
std::optional<std::string> AwsEnvironment::get(const std::string& name) const {
    const auto found = vars_.find(name);
    if (found == vars_.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

// Take a config file with "[profile dev]", "region = eu-west-1", "s3 =" and "
// max_concurrent_requests = 10". It gives profiles["dev"] holding only region. Keys are
// lowercased, values are trimmed, and a later duplicate key overwrites an earlier one.
AwsProfiles parse_aws_profiles(const std::string& text, bool config_file) {
    AwsProfiles profiles;
    std::map<std::string, std::string>* current = nullptr;
    bool nested = false;  // inside the indented sub-settings of a key ("s3 =")
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string content = trim(line);
        if (content.empty() || content[0] == '#' || content[0] == ';') continue;
        const bool indented = line[0] == ' ' || line[0] == '\t';
        if (content.front() == '[' && content.back() == ']') {
            std::string name = trim(std::string_view(content).substr(1, content.size() - 2));
            current = nullptr;
            nested = false;
            if (config_file) {
                // In the config file only [default] and [profile NAME] sections count, with the
                // name trimmed. Any other section leaves current null, so its keys are skipped.
                // The credentials file takes section names as written.
                if (name.rfind("profile ", 0) == 0) name = trim(std::string_view(name).substr(8));
                else if (name != "default") continue;  // sso-session, services, ...
            }
            current = &profiles[name];
            continue;
        }
        if (!current) continue;
        // Indented lines after a key with an empty value belong to that key and are skipped.
        // nested clears at the next line with a non-empty value, and a key with an empty value is
        // never stored.
        if (indented && nested) continue;
        const auto equals = content.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = lower(trim(std::string_view(content).substr(0, equals)));
        const std::string value = trim(std::string_view(content).substr(equals + 1));
        nested = value.empty();
        if (!nested) (*current)[key] = value;
    }
    return profiles;
}

// AWS_PROFILE comes before AWS_DEFAULT_PROFILE, and "default" is used when neither is set.
std::string aws_profile_name(const AwsEnvironment& env) {
    if (auto profile = env.get("AWS_PROFILE")) return *profile;
    if (auto profile = env.get("AWS_DEFAULT_PROFILE")) return *profile;
    return "default";
}

std::string resolve_aws_region(const AwsEnvironment& env) {
    if (auto region = env.get("AWS_REGION")) return *region;
    if (auto region = env.get("AWS_DEFAULT_REGION")) return *region;
    const auto profile = profile_of(env, "AWS_CONFIG_FILE", "config", true);
    if (const auto found = profile.find("region"); found != profile.end() && !found->second.empty())
        return found->second;
    throw AwsConfigError("No AWS region configured for the request store: set AWS_REGION, or region in profile \"" +
                         aws_profile_name(env) + "\" of the shared AWS config file");
}

std::string resolve_dynamodb_endpoint(const AwsEnvironment& env, const std::string& region) {
    std::string endpoint;
    // The DynamoDB-specific variable wins over the general one. Without either, the regional
    // endpoint is built, ending in .amazonaws.com.cn for regions that begin "cn-" and in
    // .amazonaws.com otherwise.
    if (auto url = env.get("AWS_ENDPOINT_URL_DYNAMODB")) endpoint = *url;
    else if (auto general = env.get("AWS_ENDPOINT_URL")) endpoint = *general;
    else endpoint = "https://dynamodb." + region + (region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com");
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    // Trailing slashes are removed before the check. Anything but an absolute http or https URL
    // with a host is refused.
    auto parsed = boost::urls::parse_absolute_uri(endpoint);
    const std::string scheme = parsed ? lower(std::string(parsed->scheme())) : "";
    if (!parsed || (scheme != "http" && scheme != "https") || parsed->host().empty())
        throw AwsConfigError("The DynamoDB endpoint is no http(s) URL: " + endpoint);
    return endpoint;
}

std::optional<Clock::time_point> parse_iso8601_utc(const std::string& text) {
    std::tm tm{};
    int consumed = 0;
    // %n records how many characters the six fields used. A narrower field, such as a one-digit
    // month, leaves fewer than 19, so only the full YYYY-MM-DDTHH:MM:SS form is read.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
        consumed != 19)
        return std::nullopt;
    std::string_view rest = std::string_view(text).substr(19);
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    }
    // Fractional seconds are skipped, and the text must then end in Z or a ±HH:MM offset. For
    // example, 12:00:00+02:00 gives an offset of 7200 seconds, which is subtracted to reach 10:00
    // UTC; a missing zone is refused.
    long offset_seconds = 0;
    if (rest == "Z" || rest == "z") {
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        const int hours = std::atoi(std::string(rest.substr(1, 2)).c_str());
        const int minutes = std::atoi(std::string(rest.substr(4, 2)).c_str());
        offset_seconds = (rest[0] == '+' ? 1 : -1) * (hours * 3600L + minutes * 60L);
    } else {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads tm as UTC, so the offset applied afterwards is the only zone handling.
    const time_t seconds = timegm(&tm);
    if (seconds == static_cast<time_t>(-1)) return std::nullopt;
    return Clock::from_time_t(seconds - offset_seconds);
}

// The first source with usable keys wins. Environment keys need both the id and the secret, so one
// alone is ignored. Errors from the container endpoint propagate as they are, while any instance
// metadata error is wrapped in a message naming all the sources tried.
AwsCredentials AwsCredentialsProvider::resolve() const {
    const auto id = env_.get("AWS_ACCESS_KEY_ID");
    const auto secret = env_.get("AWS_SECRET_ACCESS_KEY");
    if (id && secret)
        return AwsCredentials{*id, *secret, env_.get("AWS_SESSION_TOKEN").value_or(""), std::nullopt, "environment"};
    if (auto found = keys_of(profile_of(env_, "AWS_SHARED_CREDENTIALS_FILE", "credentials", false),
                             "shared credentials file"))
        return *found;
    if (auto found = keys_of(profile_of(env_, "AWS_CONFIG_FILE", "config", true), "shared config file"))
        return *found;
    if (auto found = container_credentials(env_)) return *found;
    std::optional<AwsCredentials> instance;
    try {
        instance = instance_credentials(env_);
    } catch (const AwsConfigError& e) {
        throw AwsConfigError("No AWS credentials for the request store (none in the environment, the shared files "
                             "or the container; " + std::string(e.what()) + ")");
    }
    // instance is empty only when AWS_EC2_METADATA_DISABLED is "true" in any case.
    if (!instance)
        throw AwsConfigError("No AWS credentials for the request store: set AWS_ACCESS_KEY_ID and "
                             "AWS_SECRET_ACCESS_KEY, or keys in profile \"" + aws_profile_name(env_) +
                             "\" of the shared AWS credentials file");
    return *instance;
}

// Credentials with an expiration are served until five minutes before it, so ones expiring at
// 12:00 are renewed from 11:55 on. Without an expiration, keys from a source beginning "shared"
// are re-read five minutes after resolved_at_ on the steady clock, and keys from any other source
// are kept.
AwsCredentials AwsCredentialsProvider::get() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (current_) {
        const bool from_files = current_->source.rfind("shared", 0) == 0;
        const bool fresh = current_->expiration
                               ? now + kRefreshMargin < *current_->expiration
                               : !from_files || std::chrono::steady_clock::now() - resolved_at_ < kRefreshMargin;
        if (fresh) return *current_;
    }
    try {
        current_ = resolve();
        resolved_at_ = std::chrono::steady_clock::now();
    } catch (const AwsConfigError&) {
        // Credentials that still work serve until a renewal succeeds.
        if (current_ && (!current_->expiration || now < *current_->expiration)) return *current_;
        throw;
    }
    return *current_;
}

}  // namespace krl
