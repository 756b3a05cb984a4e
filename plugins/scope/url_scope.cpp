/*
 * Decides which URLs the page may fetch and which addresses it may hand to the desktop. HTTP URLs
 * are taken apart by libcurl's URL parser and compared part by part, with a glob for path and
 * query only. Opener addresses are not parsed: the glob runs over their raw text. Both judges try
 * deny patterns first and refuse whatever no allow pattern matches. The scopes the two kinds are
 * judged by are built at the end.
 */
#include "plugins/scope/url_scope.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace tovix::plugins {

namespace {

// Here "*" is the only wildcard; "?" is an ordinary character, since it starts a query in a URL.
bool glob_matches(std::string_view glob, std::string_view text)
{
    std::size_t g = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // The test for "*" comes first so that a star in the text cannot use up the glob's star as
        // a plain character. The glob "*b" thus still matches "*ab".
        if (g < glob.size() && glob[g] != '*' && glob[g] == text[t]) {
            ++g;
            ++t;
        } else if (g < glob.size() && glob[g] == '*') {
            star = g++;
            resume = t;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*')
        ++g;
    return g == glob.size();
}

// The parts that are compared. A fragment is not among them, so it has no influence on the
// verdict.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path; // with the query, as the pattern's path glob sees it
};

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Copies the text before releasing it, because curl_url_get allocates it for the caller. An absent
// part and a failed call both give no value.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK)
        return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

std::optional<UrlParts> parse(std::string_view text)
{
    // The length is spelled out because the set begins with a NUL, which would otherwise end it at
    // once. A NUL inside the URL would also cut short the c_str() handed to libcurl below.
    if (text.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos)
        return std::nullopt;
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    // Fills in the scheme's default port, so a URL with ":443" and one without compare equal under
    // https. A scheme without a known default must name its port, or the URL is refused.
    auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto path = part(url.get(), CURLUPART_PATH);
    if (!scheme || !host || !port || !path)
        return std::nullopt;
    // User names and passwords in a URL are refused rather than compared.
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD))
        return std::nullopt;
    parts.scheme = *scheme;
    parts.host = *host;
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 0x7f can be.
    std::ranges::transform(parts.host, parts.host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    parts.port = *port;
    parts.path = *path;
    if (auto query = part(url.get(), CURLUPART_QUERY))
        parts.path += "?" + *query;
    return parts;
}

}

bool http_url_matches(std::string_view url, std::string_view pattern)
{
    auto candidate = parse(url);
    // The pattern's path may hold "*", which is not a URL character; parse
    // its origin only.
    auto scheme_end = pattern.find("://");
    if (!candidate || scheme_end == std::string_view::npos)
        return false;
    auto path_start = pattern.find('/', scheme_end + 3);
    auto origin = pattern.substr(0, path_start);
    auto path_glob = path_start == std::string_view::npos ? std::string_view("/") : pattern.substr(path_start);
    auto expected = parse(std::string(origin) + "/");
    if (!expected)
        return false;
    return candidate->scheme == expected->scheme && candidate->host == expected->host && candidate->port == expected->port
        && glob_matches(path_glob, candidate->path);
}

// Compares case and all other characters exactly, so "mailto:*" does not match "MAILTO:x".
bool address_matches(std::string_view address, std::string_view pattern)
{
    return glob_matches(pattern, address);
}

// A URL that cannot be parsed matches no pattern, so it passes the deny list but then fails the
// allow list and is refused.
Result<void> judge_http_url(std::string_view url, Scope const& scope)
{
    auto refused = [&] { return fail(Error(Error::Code::PermissionDenied, "url not allowed on the configured scope: " + std::string(url))); };
    if (std::ranges::any_of(scope.deny, [&](auto const& pattern) { return http_url_matches(url, pattern); }))
        return refused();
    if (std::ranges::any_of(scope.allow, [&](auto const& pattern) { return http_url_matches(url, pattern); }))
        return {};
    return refused();
}

Result<void> judge_address(std::string_view address, Scope const& scope)
{
    auto refused = [&] { return fail(Error(Error::Code::PermissionDenied, "Not allowed to open url " + std::string(address))); };
    // Control characters never reach the desktop's opener.
    if (std::ranges::any_of(address, [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return refused();
    if (std::ranges::any_of(scope.deny, [&](auto const& pattern) { return address_matches(address, pattern); }))
        return refused();
    if (std::ranges::any_of(scope.allow, [&](auto const& pattern) { return address_matches(address, pattern); }))
        return {};
    return refused();
}

PluginScopes desktop_opener_scopes(std::string const& maps_host, std::string const& image_search_host, std::string const& second_image_search_host)
{
    PluginScopes scopes;
    scopes.global.allow = { "mailto:*", "tel:*", "http://*", "https://*" };
    // "geo:*" is absent from the global list, so other opener commands refuse such addresses.
    scopes.commands["open_url"].push_back({ {
                                                "geo:*",
                                                "https://" + maps_host + "/maps/*",
                                                "https://" + image_search_host + "/uploadbyurl*",
                                                "https://" + second_image_search_host + "/images/search*",
                                            },
        {} });
    return scopes;
}

PluginScopes desktop_http_scopes(std::vector<std::string> const& origins)
{
    PluginScopes scopes;
    Scope scope;
    for (auto const& origin : origins)
        scope.allow.push_back(origin + "/*");
    // The global scope stays empty, so a command not named here is refused every URL, as are these
    // when no origins are given.
    for (auto const* command : { "fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body" })
        scopes.commands[command].push_back(scope);
    return scopes;
}

}
