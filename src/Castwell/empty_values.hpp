#pragma once
// Which JSON values count as "not given" in request bodies.
#include <boost/json/value.hpp>

namespace krl {

// null, false and zero.
inline bool is_empty_scalar(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return true;
        case boost::json::kind::bool_: return !v.get_bool();
        case boost::json::kind::int64: return v.get_int64() == 0;
        case boost::json::kind::uint64: return v.get_uint64() == 0;
        case boost::json::kind::double_: return v.get_double() == 0.0;
        default: return false;
    }
}

// The empty scalars, and empty text, arrays and objects.
inline bool is_empty_value(const boost::json::value& v) {
    if (const auto* s = v.if_string()) return s->empty();
    if (const auto* a = v.if_array()) return a->empty();
    if (const auto* o = v.if_object()) return o->empty();
    return is_empty_scalar(v);
}

}  // namespace krl
