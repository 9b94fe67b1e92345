#pragma once
// ISO 8601 date-times as instants, so that comparisons and ordering ignore how an offset was written.

#include <cstdint>
#include <optional>
#include <string_view>

namespace castwell_sim {

// Microseconds since 1970-01-01T00:00:00Z.
using Instant = std::int64_t;

// Accepts YYYY-MM-DD, optionally followed by 'T' or ' ', hh:mm[:ss[.fraction]] and an optional
// 'Z' or ±hh:mm[:ss[.ffffff]] offset. A value without an offset is taken as UTC. Calendar fields are
// checked (no 30 February); anything else gives nullopt.
std::optional<Instant> parse_instant(std::string_view text);

}  // namespace castwell_sim
