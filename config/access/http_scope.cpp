/*
 * Parses the URL patterns of a call's scopes once and then compares each request's URL with them
 * part by part. Patterns and requests pass through the same parser, so letter case and default
 * ports are levelled on both sides before comparison. Denials are tested first, and a URL that
 * cannot be parsed or matches no allowed pattern is refused; check turns that refusal into the
 * error text.
 */
#include "config/access/http_scope.h"

#include <glib.h>
#include <memory>
#include <optional>

#include "config/access/glob.h"

namespace tovix::access {

namespace {

struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

struct ParsedUrl {
    std::string scheme;
    std::string host;
    int port { -1 };
    std::string path;
    bool has_userinfo { false };
};

// Folds ASCII letters alone, so the result does not depend on the locale. A null pointer, which
// GLib returns for an absent host, becomes an empty string.
std::string lower(char const* text)
{
    std::string out = text ? text : "";
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

int default_port(std::string const& scheme)
{
    if (scheme == "https")
        return 443;
    if (scheme == "http")
        return 80;
    return -1;
}

std::optional<ParsedUrl> parse_url(std::string_view text)
{
    // g_uri_parse takes a C string and would stop at the NUL, so the text after it would go
    // unjudged.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string copy(text);
    // The encoded flag keeps percent escapes in the path, so the glob sees "%2F" as three
    // characters and not as a slash.
    UriPtr uri(g_uri_parse(copy.c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!uri)
        return std::nullopt;
    ParsedUrl out;
    out.scheme = lower(g_uri_get_scheme(uri.get()));
    out.host = lower(g_uri_get_host(uri.get()));
    out.port = g_uri_get_port(uri.get());
    if (out.port == -1)
        out.port = default_port(out.scheme);
    out.path = g_uri_get_path(uri.get());
    if (out.path.empty())
        out.path = "/";
    out.has_userinfo = g_uri_get_userinfo(uri.get()) != nullptr;
    return out;
}

// The pattern's path glob may hold "*", which is not a URL character, so
// the origin part is parsed alone.
std::optional<HttpScope::Pattern> parse_pattern(std::string const& text)
{
    auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos)
        return std::nullopt;
    auto path_start = text.find('/', scheme_end + 3);
    std::string origin = text.substr(0, path_start);
    auto parsed = parse_url(origin);
    if (!parsed || parsed->host.empty() || parsed->has_userinfo)
        return std::nullopt;
    return HttpScope::Pattern { parsed->scheme, parsed->host, parsed->port, path_start == std::string::npos ? "/" : text.substr(path_start) };
}

}

HttpScope HttpScope::create(CallScopes const& scopes)
{
    HttpScope scope;
    for (auto const& text : scope_patterns(scopes, "url", ScopeList::Allow)) {
        if (auto pattern = parse_pattern(text))
            scope.m_allow.push_back(*pattern);
    }
    for (auto const& text : scope_patterns(scopes, "url", ScopeList::Deny)) {
        if (auto pattern = parse_pattern(text))
            scope.m_deny.push_back(*pattern);
    }
    return scope;
}

bool HttpScope::allows(std::string_view url) const
{
    auto parsed = parse_url(url);
    if (!parsed || parsed->has_userinfo || parsed->host.empty())
        return false;
    auto matches = [&](Pattern const& p) {
        // Only the path is a glob; a "*" in the host is no wildcard. The query is not part of the
        // path and is not compared.
        return p.scheme == parsed->scheme && p.host == parsed->host && p.port == parsed->port
            && text_glob_matches(p.path, parsed->path);
    };
    for (auto const& p : m_deny) {
        if (matches(p))
            return false;
    }
    for (auto const& p : m_allow) {
        if (matches(p))
            return true;
    }
    return false;
}

Result<void, std::string> HttpScope::check(std::string_view url) const
{
    if (!allows(url))
        return std::unexpected(refusal_text(url));
    return {};
}

std::string HttpScope::refusal_text(std::string_view url)
{
    return "url not allowed on the configured scope: " + std::string(url);
}

}
