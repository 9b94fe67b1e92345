#pragma once
// RAII owners for the libcurl handles of the cloud store.
#include <memory>

#include <curl/curl.h>

namespace krl::aws {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Appends a header line; std::bad_alloc when libcurl cannot.
void append_header(CurlList& list, const std::string& line);

}  // namespace krl::aws
