/*
 * Routes a SimRequest to a SimResponse. handle splits the target into path and query and sends
 * /_sim/ paths to the hooks. It logs every other request, applies a planned fault, and otherwise
 * calls handle_resource inside a catch that turns exceptions into JSON error replies.
 * handle_resource serves the token endpoints, then matches one of three entity sets, requires a
 * bearer token, and calls into SimStore for the querying and changes. The store, tokens, log and
 * fault plan are held by reference and shared with whoever built the router.
 */
#include "sim_router.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "odata_error.hpp"
#include "text_util.hpp"

namespace castwell_sim {

namespace json = boost::json;

namespace {

constexpr const char* json_type = "application/json; odata.metadata=minimal; charset=utf-8";

SimResponse json_reply(int status, const json::value& body) {
  SimResponse r;
  r.status = status;
  r.content_type = json_type;
  r.body = json::serialize(body);
  return r;
}

// Every error uses the same {"error":{"code","message"}} body, and a 401 adds the Bearer challenge
// header.
SimResponse error_reply(int status, const std::string& code, const std::string& message) {
  SimResponse r = json_reply(status, json::object{{"error", {{"code", code}, {"message", message}}}});
  if (status == 401) r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

// No body and no content type; used for the 204 replies.
SimResponse empty_reply(int status) {
  SimResponse r;
  r.status = status;
  return r;
}

// Parses into an error code rather than throwing, so malformed JSON becomes a 400 ODataError
// carrying the parser's message.
json::value parse_body(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) throw ODataError::bad_request("the body is not JSON: " + ec.message());
  return v;
}

// "(<guid>)" or "('<guid>')" after the entity set name.
std::optional<std::string> key_of(std::string_view rest) {
  // Returns nullopt unless rest is wrapped in parentheses. The inside is trimmed and one pair of
  // single quotes removed, so "( '<guid>' )" and "(<guid>)" give the same key, which must then
  // pass is_guid.
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
  std::string_view key = trim(rest.substr(1, rest.size() - 2));
  if (key.size() >= 2 && key.front() == '\'' && key.back() == '\'') key = key.substr(1, key.size() - 2);
  if (!is_guid(key)) throw ODataError::bad_request("the key must be a GUID, not '" + std::string(key) + "'");
  return std::string(key);
}

struct Route {
  // Views the name passed to match_set, so that text must outlive the Route; the callers pass
  // literals.
  std::string_view set;       // entity set as matched
  std::optional<std::string> key;
};

// Matches "/odata/<set>" or "/odata/<set>(<key>)" without regard to case.
std::optional<Route> match_set(std::string_view path, std::string_view set) {
  const std::string prefix = "/odata/" + std::string(set);
  if (!istarts_with(path, prefix)) return std::nullopt;
  // A prefix match alone would also accept longer names, so the rest must be empty, "/" or start
  // with "(": "/odata/API_CardholdersX" gives nullopt.
  const std::string_view rest = path.substr(prefix.size());
  if (rest.empty() || rest == "/") return Route{set, std::nullopt};
  if (rest.front() != '(') return std::nullopt;
  const auto key = key_of(rest);
  // key_of throws for a non-GUID key, and a rest that starts with "(" without ending in ")" is
  // refused here; both become 400 replies in handle.
  if (!key) throw ODataError::bad_request("bad key in '" + std::string(path) + "'");
  return Route{set, key};
}

SimResponse method_not_allowed(const SimRequest& request) {
  return error_reply(405, "MethodNotAllowed", request.method + " is not allowed here");
}

}  // namespace

SimResponse SimRouter::handle(const SimRequest& request) {
  // Splits at the first '?'; with none, npos makes substr take the whole target and the query
  // stays empty.
  const auto question = request.target.find('?');
  const std::string raw_path = request.target.substr(0, question);
  const std::string query = question == std::string::npos ? std::string() : request.target.substr(question + 1);
  // Only the path is decoded here, and when percent_decode gives no value the raw path is used as
  // is; the query stays raw for parse_query.
  const std::string path = percent_decode(raw_path).value_or(raw_path);

  // Hook requests bypass the log and the fault plan, so tests can read the log and set faults
  // without adding to them.
  if (istarts_with(path, "/_sim/")) return handle_hook(request, path);

  // The request is logged before any fault applies, so requests answered by a fault still appear
  // in the log.
  log_.add({request.method, request.target, request.authorization, request.body});
  std::chrono::milliseconds delay{0};
  // Faults match the raw, still-encoded path, not the decoded one.
  if (auto fault = faults_.take(raw_path)) {
    // A fault with a status or close answers at once without touching the store, and a close-only
    // fault still carries 500. A delay-only fault falls through, and the normal reply is delayed.
    if (fault->close || fault->status) {
      SimResponse r;
      r.delay = fault->delay;
      r.close_without_answer = fault->close;
      r.status = fault->status.value_or(500);
      r.body = fault->body;
      r.content_type = "text/plain; charset=utf-8";
      // The body is labeled JSON only when it starts with '{' or '['.
      if (!r.body.empty() && (r.body.front() == '{' || r.body.front() == '[')) r.content_type = "application/json";
      return r;
    }
    delay = fault->delay;
  }

  SimResponse response;
  try {
    response = handle_resource(request, path, query);
  } catch (const ODataError& e) {
    response = error_reply(e.status(), e.code(), e.what());
  } catch (const std::exception& e) {
    // A fault of the stand-in itself: still an OData reply, so a test sees what went wrong.
    response = error_reply(500, "InternalServerError", e.what());
  }
  // The delay is set after the catch, so error replies are delayed too.
  response.delay = delay;
  return response;
}

// Paths compare through iequals. handle's catch does not cover this call, so this method catches
// its own errors: bad JSON throws ODataError and a bad fault spec throws std::invalid_argument,
// and both become replies here.
SimResponse SimRouter::handle_hook(const SimRequest& request, const std::string& path) {
  try {
    if (iequals(path, "/_sim/requests")) {
      if (request.method == "GET") return json_reply(200, log_.to_json());
      if (request.method == "DELETE") {
        log_.clear();
        return empty_reply(204);
      }
      return method_not_allowed(request);
    }
    if (iequals(path, "/_sim/fault")) {
      if (request.method == "POST") {
        faults_.add(FaultPlan::parse(parse_body(request.body)));
        return empty_reply(204);
      }
      if (request.method == "DELETE") {
        faults_.clear();
        return empty_reply(204);
      }
      return method_not_allowed(request);
    }
    return error_reply(404, "NotFound", "no hook at " + path);
  } catch (const ODataError& e) {
    return error_reply(e.status(), e.code(), e.what());
  } catch (const std::invalid_argument& e) {
    return error_reply(400, "BadRequest", e.what());
  }
}

// Expects "Bearer <token>" after trimming, with the scheme matched through istarts_with. The 7
// characters of "bearer " are cut and the rest is trimmed before TokenService checks it.
bool SimRouter::authorized(const SimRequest& request) const {
  if (!request.authorization) return false;
  const std::string_view value = trim(*request.authorization);
  if (!istarts_with(value, "bearer ")) return false;
  return tokens_.is_valid(trim(value.substr(7)));
}

// Body-shape errors are thrown and become 400 in handle, while wrong credentials return 401
// directly.
SimResponse SimRouter::token(const SimRequest& request) {
  const json::value body = parse_body(request.body);
  const json::object* o = body.if_object();
  if (!o || !o->contains("username") || !o->contains("password") || !o->at("username").is_string() ||
      !o->at("password").is_string())
    throw ODataError::bad_request("the body must hold username and password texts");
  const std::string username(o->at("username").get_string());
  if (!store_.check_account(username, o->at("password").get_string()))
    return error_reply(401, "Unauthorized", "wrong user name or password");
  return json_reply(200, json::object{{"token", tokens_.issue(username)}});
}

// Needs two tokens: a valid bearer in the header, checked first, and oldToken in the body, which
// TokenService renews.
SimResponse SimRouter::renew_token(const SimRequest& request) {
  if (!authorized(request)) return error_reply(401, "Unauthorized", "missing, unknown or expired bearer token");
  const json::value body = parse_body(request.body);
  const json::object* o = body.if_object();
  if (!o || !o->contains("oldToken") || !o->at("oldToken").is_string())
    throw ODataError::bad_request("the body must hold oldToken");
  auto renewed = tokens_.renew(o->at("oldToken").get_string());
  if (!renewed) return error_reply(401, "Unauthorized", "oldToken is unknown or expired");
  return json_reply(200, json::object{{"token", *renewed}});
}

SimResponse SimRouter::handle_resource(const SimRequest& request, const std::string& path,
                                       const std::string& query) {
  const std::string& method = request.method;
  // The token endpoints come before set matching and need no bearer token.
  if (iequals(path, "/api/Token")) return method == "POST" ? token(request) : method_not_allowed(request);
  if (iequals(path, "/api/Token/RenewToken"))
    return method == "POST" ? renew_token(request) : method_not_allowed(request);

  // Each set is tried only when the ones before did not match, so at most one Route is set.
  auto groups = match_set(path, "api_SecurityGroups");
  auto fields = groups ? std::nullopt : match_set(path, "API_CardholderCustomizedFields");
  auto cardholders = groups || fields ? std::nullopt : match_set(path, "API_Cardholders");
  // Unknown paths get 404 before authorization is checked, and a known set without a valid token
  // gets 401 before any method check.
  if (!groups && !fields && !cardholders) return error_reply(404, "NotFound", "no resource at " + path);
  if (!authorized(request)) return error_reply(401, "Unauthorized", "missing, unknown or expired bearer token");

  const std::string base = std::string(request.tls ? "https://" : "http://") + request.host + "/odata/$metadata#";
  if (groups) {
    // Security groups are read-only and served only as a collection.
    if (groups->key || method != "GET") return method_not_allowed(request);
    return json_reply(200, store_.query_security_groups(parse_query(query, false), base + "api_SecurityGroups"));
  }
  if (fields) {
    // Customized fields accept only PATCH on a keyed path.
    if (!fields->key || method != "PATCH") return method_not_allowed(request);
    store_.patch_customized_fields(*fields->key, parse_body(request.body));
    return empty_reply(204);
  }
  if (!cardholders->key) {
    if (method == "GET")
      return json_reply(200, store_.query_cardholders(parse_query(query, false), base + "API_Cardholders"));
    if (method != "POST") return method_not_allowed(request);
    // The store returns the full entity; navigation properties are left out of the reply, as
    // project leaves them out unless expanded.
    json::object created = store_.create_cardholder(parse_body(request.body));
    const std::string uid(created.at("uid").get_string());
    json::object reply{{"@odata.context", base + "API_Cardholders/$entity"}};
    for (const auto& m : created)
      if (!store_.cardholder_schema().is_navigation(m.key())) reply.emplace(m.key(), m.value());
    SimResponse r = json_reply(201, reply);
    r.headers.emplace_back("Location", "/odata/API_Cardholders(" + uid + ")");
    return r;
  }
  // Passing true limits the query options to $select and $expand.
  if (method == "GET")
    return json_reply(200, store_.get_cardholder(*cardholders->key, parse_query(query, true),
                                                 base + "API_Cardholders"));
  if (method == "DELETE") {
    store_.delete_cardholder(*cardholders->key);
    return empty_reply(204);
  }
  return method_not_allowed(request);
}

}  // namespace castwell_sim
