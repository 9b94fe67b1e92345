#pragma once
// The cloud store's names for the shared libcurl handle owners, and its header helper.
#include <string>

#include "utils/curl_handles.hpp"

namespace krl::aws {

using CurlEasy = krl::CurlEasy;
using CurlList = krl::CurlList;

// Appends a header line; std::bad_alloc when libcurl cannot.
void append_header(CurlList& list, const std::string& line);

}  // namespace krl::aws
