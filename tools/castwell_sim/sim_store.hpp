#pragma once
// The stand-in's data: accounts, reference lists and cardholders, loaded from the data file and
// changed in memory by the API. Every public call takes the store's mutex, so connection threads
// may share one store.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cardholder_builder.hpp"
#include "odata_query.hpp"
#include "odata_value.hpp"

namespace castwell_sim {

class SimStore {
 public:
  // Throws std::invalid_argument naming the offending member when the document does not fit.
  static SimStore from_json(const boost::json::value& document);

  SimStore(SimStore&& other) noexcept;

  void add_account(std::string username, std::string password);
  bool check_account(std::string_view username, std::string_view password) const;

  // Throws ODataError (400) for a query that does not fit the entity set.
  boost::json::object query_cardholders(const CollectionQuery& query, const std::string& context) const;
  boost::json::object query_security_groups(const CollectionQuery& query, const std::string& context) const;

  // Reply to a by-key read: {"@odata.context", "value": [entity]}. Unknown uid: ODataError 404.
  boost::json::object get_cardholder(std::string_view uid, const CollectionQuery& query,
                                     const std::string& context) const;

  // Returns the new entity. Refused input: 400; an existing cardholder (see README): 422.
  boost::json::object create_cardholder(const boost::json::value& body);

  // Unknown uid: ODataError 404.
  void delete_cardholder(std::string_view uid);

  // Unknown uid: 404; a name that is not a customized field or a value that is not plain: 422.
  void patch_customized_fields(std::string_view uid, const boost::json::value& body);

  const EntitySchema& cardholder_schema() const { return cardholder_schema_; }

 private:
  SimStore() = default;
  std::string new_uid();
  boost::json::object* find_cardholder(std::string_view uid);
  const boost::json::object* find_cardholder(std::string_view uid) const;
  void check_not_existing(const boost::json::object& candidate) const;

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> accounts_;
  Catalog catalog_;
  boost::json::value new_cardholder_area_;
  std::vector<boost::json::object> cardholders_;
  EntitySchema cardholder_schema_;
  EntitySchema security_group_schema_;
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace castwell_sim
