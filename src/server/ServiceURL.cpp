/*
 * Joins a server URL with a request path, and extracts a URL's path through libcurl's URL parser.
 */
#include "server/ServiceURL.h"

#include "foundation/Text.h"

#include <curl/curl.h>

namespace kestrovel::ServiceURL {

std::string compose(std::string_view serverURL, std::string_view path) {
    std::string base = text::trimmed(serverURL);
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

std::string pathOf(const std::string& url) {
    CURLU* u = curl_url();
    std::string out;
    // Accepts schemes libcurl does not support and keeps dot segments in the path as written.
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK) {
        char* p = nullptr;
        if (curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK && p) out = p;
        curl_free(p);
    }
    if (u) curl_url_cleanup(u);
    return out;
}

} // namespace kestrovel::ServiceURL
