/*
 * Sends HTTP requests through libcurl. send first refuses URLs that are unparsable, not
 * http/https, or plain http to a host other than this computer, and it refuses header names that
 * are not tokens and header values with CR, LF or NUL. It then reuses an idle easy handle from a
 * mutex-guarded pool or creates one, resets it, and runs one transfer against a per-call Transfer.
 * The write, header and progress callbacks fill the Transfer's capped body and last-reply header
 * fields and abort when the caller's stop token fires. The handle goes back to the pool either
 * way, and curl errors become HttpTransportError.
 */
#include "server/HttpSession.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kestrovel {

namespace {

// ASCII comparison that ignores case, byte by byte through tolower. Strings of different lengths
// never match.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool hasForbiddenByte(const std::string& s) {
    // The explicit length of 3 keeps the NUL in the set; a plain literal would end at it.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool validHeaderName(const std::string& name) {
    if (name.empty()) return false;
    // Allows letters, digits and the HTTP token punctuation. For example "X-Req_Id" passes, while
    // "X Req" and "X:Y" fail.
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
    });
}

struct ParsedURL {
    std::string scheme;
    std::string host;
};

std::optional<ParsedURL> parse(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<ParsedURL> out;
    // NON_SUPPORT_SCHEME lets URLs with any scheme parse, so refusalFor can name the scheme it
    // rejects. A missing scheme or host comes back as empty text rather than nothing.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK) {
        ParsedURL p;
        char* s = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) p.scheme = s;
        curl_free(s);
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) p.host = h;
        curl_free(h);
        out = p;
    }
    curl_url_cleanup(u);
    return out;
}

void globalInit() {
    static std::once_flag once;
    // Runs curl_global_init exactly once per process, on the first session constructed.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t headerBytes = 0;
    std::size_t cap = 0;
    bool overflow = false;
    std::stop_token stop;
    bool cancelled = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // For example, with a cap of 1000, 900 bytes held and a 200-byte chunk, the total of 1100
    // exceeds the cap. Returning 0 makes libcurl end with a write error, and `overflow` tells send
    // why.
    if (t->body.size() + n > t->cap) {
        t->overflow = true;
        return 0; // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

std::string trimmedField(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    // A new status line starts another reply (an interim 1xx, a proxy's
    // CONNECT answer): only the last one's fields are kept.
    if (line.starts_with("HTTP/")) {
        // Clearing here drops the fields of any earlier reply. Without it, an interim reply's
        // headers would mix with the final one's.
        t->headers.clear();
        t->headerBytes = 0;
        return n;
    }
    const auto colon = line.find(':');
    // Lines with no colon or with an empty name, such as the blank line that ends the headers, are
    // skipped. They still return n, because returning less would abort the transfer.
    if (colon == std::string_view::npos || colon == 0) return n;
    t->headerBytes += n;
    // Past the limit, further fields, including the line that crosses it, are dropped while the
    // transfer goes on. The count includes each line's line-end bytes.
    if (t->headerBytes > CurlHttpSession::maxHeaderBytes) return n;
    t->headers.emplace_back(trimmedField(line.substr(0, colon)), trimmedField(line.substr(colon + 1)));
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A nonzero return makes libcurl abort the transfer, and `cancelled` lets send report it as a
    // cancellation rather than a curl error.
    if (t->stop.stop_requested()) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

} // namespace

void HttpRequest::setHeader(const std::string& name, const std::string& value) {
    // Only the first name that matches regardless of case is replaced, and it takes the new
    // spelling. Later duplicates stay as they are.
    for (auto& [n, v] : headers)
        if (equalsIgnoringCase(n, name)) {
            n = name;
            v = value;
            return;
        }
    headers.emplace_back(name, value);
}

namespace {
std::optional<std::string> firstField(const std::vector<std::pair<std::string, std::string>>& fields,
                                      const std::string& name) {
    // The first field that matches regardless of case wins, so duplicate fields after it are never
    // returned.
    for (const auto& [n, v] : fields)
        if (equalsIgnoringCase(n, name)) return v;
    return std::nullopt;
}
} // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    return firstField(headers, name);
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    return firstField(headers, name);
}

bool HttpSession::isLoopbackHost(const std::string& hostIn) {
    std::string host = hostIn;
    // Strips the brackets of an IPv6 literal such as "[::1]" before testing it.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "localhost") return true;
    in_addr v4{};
    // Any 127.x.x.x address counts, for example 127.1.2.3. For IPv6, only ::1 is loopback.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool HttpSession::parsesAsURL(const std::string& url) {
    return parse(url).has_value();
}

std::optional<std::string> HttpSession::refusalFor(const std::string& url) {
    auto p = parse(url);
    if (!p) return "unsupported URL";
    std::string scheme = p->scheme;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return "unsupported URL scheme: " + scheme;
    if (p->host.empty()) return "URL has no host";
    if (scheme == "http" && !isLoopbackHost(p->host))
        return "plain http is allowed only to this computer; use https for " + p->host;
    return std::nullopt;
}

std::shared_ptr<HttpSession> HttpSession::shared() {
    // A function-local static is created once, even with concurrent first callers, and every call
    // returns the same instance.
    static std::shared_ptr<HttpSession> session = std::make_shared<CurlHttpSession>();
    return session;
}

// Idle easy handles kept for reuse, so repeated requests keep their
// connections and TLS sessions.
struct CurlHttpSession::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;
};

CurlHttpSession::CurlHttpSession(std::size_t maxResponseBytes)
    : m_maxResponseBytes(maxResponseBytes), m_pool(std::make_unique<Pool>()) {
    globalInit();
}

CurlHttpSession::~CurlHttpSession() {
    // Frees only the idle handles held by the pool.
    for (CURL* h : m_pool->idle)
        curl_easy_cleanup(h);
}

HttpResponse CurlHttpSession::send(const HttpRequest& request, std::stop_token stop) {
    if (auto refusal = refusalFor(request.url)) throw HttpTransportError(*refusal);
    for (const auto& [name, value] : request.headers) {
        if (!validHeaderName(name)) throw HttpTransportError("invalid header name");
        if (hasForbiddenByte(value)) throw HttpTransportError("header value of " + name + " holds a line break or NUL");
    }
    // Checked before taking a handle, so a stop requested in advance costs no transfer.
    if (stop.stop_requested()) throw HttpTransportError("cancelled");

    CURL* h = nullptr;
    {
        std::lock_guard lock(m_pool->mutex);
        if (!m_pool->idle.empty()) {
            h = m_pool->idle.back();
            m_pool->idle.pop_back();
        }
    }
    if (!h) h = curl_easy_init();
    if (!h) throw HttpTransportError("could not start a transfer");
    // The reset clears options left by the previous request. The handle's connection cache stays,
    // which is what makes pooling useful.
    curl_easy_reset(h);

    Transfer t;
    t.cap = m_maxResponseBytes;
    t.stop = stop;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, value.empty() ? (name + ";").c_str() : (name + ": " + value).c_str());
    // libcurl adds these on its own unless told not to.
    if (!request.header("Expect")) headers = curl_slist_append(headers, "Expect:");
    if (!request.header("Content-Type") && request.body) headers = curl_slist_append(headers, "Content-Type:");

    // Cannot be empty here, because refusalFor already accepted this URL.
    auto host = parse(request.url)->host;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Loopback requests bypass any proxy configured in the environment.
    if (isLoopbackHost(host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Converts seconds to milliseconds with a floor of 1, so 0.0005 s becomes 1 ms. A value of 0
    // would tell libcurl to wait forever.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1.0, request.timeoutSeconds * 1000.0)));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // The size is set explicitly so bodies containing NUL bytes are sent whole. libcurl does
        // not copy the data, so the body must outlive perform, which holds for this call.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // Stays 0 when no HTTP reply arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    // errbuf lives on this stack frame, so the handle must not keep pointing at it once it returns
    // to the pool.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    {
        std::lock_guard lock(m_pool->mutex);
        m_pool->idle.push_back(h);
    }

    if (rc != CURLE_OK) {
        // Cancellation is checked before overflow, so a stop always reports "cancelled".
        if (t.cancelled) throw HttpTransportError("cancelled");
        if (t.overflow)
            throw HttpTransportError("response larger than " + std::to_string(m_maxResponseBytes) + " bytes");
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && status == 0 && errbuf[0] == 0)
            throw HttpTransportError("unsupported URL");
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        throw HttpTransportError(text);
    }
    HttpResponse response;
    response.status = static_cast<int>(status);
    response.body = std::move(t.body);
    // A successful transfer with no HTTP status, for example from a non-HTTP reply, is marked not
    // HTTP.
    response.isHttp = status != 0;
    response.headers = std::move(t.headers);
    return response;
}

} // namespace kestrovel
