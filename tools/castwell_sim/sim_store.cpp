/*
 * Holds the simulator's accounts, catalog and cardholders and serves the router's reads and
 * changes. add_account, check_account, the queries and the changes each lock mutex_ before
 * touching the data. The queries run the OData engine over pointers into the lists while that lock
 * is held. Changes check first and modify afterwards, so a refused create or patch leaves the data
 * as it was. New cardholders get a random uid and are checked against held card codes and
 * name-plus-e-mail pairs before they are stored.
 */
#include "sim_store.hpp"

#include <algorithm>
#include <cstdio>

#include "odata_error.hpp"
#include "text_util.hpp"

namespace castwell_sim {

namespace json = boost::json;

namespace {

ODataError not_found(std::string_view uid) {
  return {404, "NotFound", "No cardholder with uid '" + std::string(uid) + "'"};
}

// Non-text values, null included, give empty text.
std::string lower_text(const json::value& v) { return v.is_string() ? to_lower(v.get_string()) : std::string(); }

}  // namespace

// Moves the data members and copies random_; mutex_ is not in the list and starts fresh, since a
// mutex cannot be moved.
SimStore::SimStore(SimStore&& other) noexcept
    : accounts_(std::move(other.accounts_)),
      catalog_(std::move(other.catalog_)),
      new_cardholder_area_(std::move(other.new_cardholder_area_)),
      cardholders_(std::move(other.cardholders_)),
      cardholder_schema_(std::move(other.cardholder_schema_)),
      security_group_schema_(std::move(other.security_group_schema_)),
      random_(other.random_) {}

// Usernames compare exactly, so a second add for the same name replaces the password instead of
// adding a duplicate.
void SimStore::add_account(std::string username, std::string password) {
  std::lock_guard lock(mutex_);
  for (auto& account : accounts_) {
    if (account.first == username) {
      account.second = std::move(password);
      return;
    }
  }
  accounts_.emplace_back(std::move(username), std::move(password));
}

// Exact, case-sensitive match of both name and password.
bool SimStore::check_account(std::string_view username, std::string_view password) const {
  std::lock_guard lock(mutex_);
  return std::any_of(accounts_.begin(), accounts_.end(),
                     [&](const auto& a) { return a.first == username && a.second == password; });
}

// The pointers point into cardholders_ and are safe to read only under the lock, which is held for
// the whole run_collection_query call.
json::object SimStore::query_cardholders(const CollectionQuery& query, const std::string& context) const {
  std::lock_guard lock(mutex_);
  std::vector<const json::object*> all;
  for (const auto& c : cardholders_) all.push_back(&c);
  return run_collection_query(all, query, cardholder_schema_, context);
}

json::object SimStore::query_security_groups(const CollectionQuery& query, const std::string& context) const {
  std::lock_guard lock(mutex_);
  std::vector<const json::object*> all;
  for (const auto& g : catalog_.security_groups) all.push_back(&g);
  return run_collection_query(all, query, security_group_schema_, context);
}

// check_query runs before the lookup, so a query naming an unknown property is a 400 even for an
// unknown uid. The single entity is still wrapped in a value array.
json::object SimStore::get_cardholder(std::string_view uid, const CollectionQuery& query,
                                      const std::string& context) const {
  std::lock_guard lock(mutex_);
  check_query(query, cardholder_schema_);
  const json::object* found = find_cardholder(uid);
  if (!found) throw not_found(uid);
  json::object reply;
  reply["@odata.context"] = context;
  reply["value"] = json::array{project(*found, query.shape, cardholder_schema_)};
  return reply;
}

// new_uid is drawn before building and checking, so a refused create still advances random_.
// Nothing is stored until check_not_existing passes, and the list then gets a copy of the entity.
json::object SimStore::create_cardholder(const json::value& body) {
  std::lock_guard lock(mutex_);
  CardholderDefaults defaults{new_uid(), new_cardholder_area_};
  json::object entity = build_cardholder(body, catalog_, BuildMode::from_client, defaults);
  check_not_existing(entity);
  cardholders_.push_back(entity);
  return entity;
}

// Removes only the first cardholder whose uid matches through iequals, or throws a 404.
void SimStore::delete_cardholder(std::string_view uid) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(cardholders_.begin(), cardholders_.end(), [&](const json::object& c) {
    return iequals(c.at("uid").get_string(), uid);
  });
  if (it == cardholders_.end()) throw not_found(uid);
  cardholders_.erase(it);
}

void SimStore::patch_customized_fields(std::string_view uid, const json::value& body) {
  std::lock_guard lock(mutex_);
  json::object* found = find_cardholder(uid);
  if (!found) throw not_found(uid);
  // The lookup comes first, so an unknown uid is a 404 even when the body is bad.
  if (!body.is_object()) throw ODataError::bad_request("the body must be a JSON object");
  json::object& fields = found->at("cardholderCustomizedField").get_object();
  // Check everything first so that a refused request changes nothing.
  for (const auto& field : body.get_object()) {
    // Only fields already present can be set, so a patch never adds keys; e.g. {"x":1} is refused
    // when x is not a field.
    if (!fields.contains(field.key()))
      throw ODataError(422, "UnprocessableEntity", "'" + std::string(field.key()) + "' is not a customized field");
    if (field.value().is_object() || field.value().is_array())
      throw ODataError(422, "UnprocessableEntity",
                       "customized field '" + std::string(field.key()) + "' must hold a plain value");
  }
  // This second pass runs only when every key passed; it overwrites values, null included.
  for (const auto& field : body.get_object()) fields[field.key()] = field.value();
}

std::string SimStore::new_uid() {
  // Version 4 layout: random bits with the version and variant nibbles set.
  const std::uint64_t hi = (random_() & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  // lo keeps 62 random bits with the top two set to binary 10, so the fourth group starts with 8,
  // 9, a or b; hi's bits 12 to 15 become 4, the first digit of the third group.
  const std::uint64_t lo = (random_() & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  // Holds 36 characters plus the terminator; each field is printed zero-padded to its width.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return text;
}

// Linear search comparing uid through iequals; the const overload below does the same for
// read-only callers.
json::object* SimStore::find_cardholder(std::string_view uid) {
  for (auto& c : cardholders_)
    if (iequals(c.at("uid").get_string(), uid)) return &c;
  return nullptr;
}

const json::object* SimStore::find_cardholder(std::string_view uid) const {
  for (const auto& c : cardholders_)
    if (iequals(c.at("uid").get_string(), uid)) return &c;
  return nullptr;
}

// A cardholder "exists" when one of its card codes is already held, or when a cardholder with the
// same first name, last name and non-empty e-mail address is already there (all without regard to case).
void SimStore::check_not_existing(const json::object& candidate) const {
  const auto conflict = [](const std::string& why) { return ODataError(422, "CardholderExists", why); };
  // Each card of the candidate is compared with every card already held, through card_key on both
  // sides. The first clash throws and names the code as sent.
  for (const auto& card : candidate.at("cards").get_array()) {
    const std::string key = card_key(std::string(card.at("cardCode").get_string()));
    for (const auto& other : cardholders_)
      for (const auto& held : other.at("cards").get_array())
        if (card_key(std::string(held.at("cardCode").get_string())) == key)
          throw conflict("card code '" + std::string(card.at("cardCode").get_string()) + "' is already in use");
  }
  const std::string email = lower_text(candidate.at("cardholderPersonalDetail").at("email"));
  // An empty or non-text e-mail skips the name check, so two cardholders with equal names and no
  // e-mail are both accepted.
  if (email.empty()) return;
  for (const auto& other : cardholders_) {
    if (lower_text(other.at("cardholderPersonalDetail").at("email")) == email &&
        lower_text(other.at("firstName")) == lower_text(candidate.at("firstName")) &&
        lower_text(other.at("lastName")) == lower_text(candidate.at("lastName")))
      throw conflict("a cardholder with this name and e-mail address already exists");
  }
}

}  // namespace castwell_sim
