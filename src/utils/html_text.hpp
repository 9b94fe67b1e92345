#pragma once
// Text placed into HTML as text: &, <, >, " and ' become character references.
#include <string>
#include <string_view>

namespace krl {

std::string html_escape(std::string_view text);

}  // namespace krl
