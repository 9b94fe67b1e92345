#pragma once
// Standard base64 with "=" padding and no line breaks.
#include <string>
#include <string_view>

namespace krl {

std::string base64_encode(std::string_view bytes);
// InvalidInputError when the text is not valid padded base64.
std::string base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);  // no padding
// InvalidInputError when the text is not valid unpadded base64url.
std::string base64url_decode(std::string_view text);

}  // namespace krl
