/*
 * Turns a request for a front-end file into the keys to look up, the MIME type to answer with and
 * the Content-Security-Policy header to send. The steps fit together around one page:
 * asset_candidates() lists the keys, mime_type_for() reads the type off a key, and page_policy()
 * writes fresh nonces into the HTML and returns the header that admits them. That page and header
 * belong together and must be served as a pair. Nothing is kept between calls.
 */
#include "config/assets/asset_request.h"

#include "runtime/percent_decoding.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <glib.h>
#include <sys/random.h>
#include <utility>

namespace tovix::config {

namespace {

// Percent-decoded, with invalid UTF-8 (and NUL) as U+FFFD.
std::string decoded_path(std::string_view text)
{
    std::string const bytes = percent_decode(text);
    // The length is passed explicitly so that a decoded NUL does not cut the text short. The
    // result is a new GLib string, so it is copied and then freed with g_free().
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A request path as decoded: one trailing "/" and one leading "/" dropped,
// "index.html" when nothing is left.
std::string decoded_request_path(std::string_view uri_path)
{
    // Dropped before decoding, so only a literal slash counts: "/docs/" becomes "/docs", while the
    // slash from "/docs%2F" stays. The leading slash is dropped after decoding.
    if (ends_with(uri_path, "/"))
        uri_path.remove_suffix(1);
    std::string path = decoded_path(uri_path);
    if (path.empty())
        return "index.html";
    if (path.starts_with('/'))
        path.erase(0, 1);
    return path;
}

std::string key_of(std::string path)
{
    return path.starts_with('/') ? path : "/" + path;
}

}

// For "/docs/" the path is "docs" and the keys are "/docs", "/docs.html", "/docs/index.html" and
// "/index.html", from the most exact to the front page. The last one lets an address that exists
// only as a route inside the front end still load the program.
AssetCandidates asset_candidates(std::string_view uri_path)
{
    std::string path = decoded_request_path(uri_path);
    // Must be taken before the next line moves the path away.
    std::string key = key_of(path);
    return { std::move(path), { key, key + ".html", key + "/index.html", "/index.html" } };
}

// The returned views point at string literals, so they stay valid after the key is gone.
std::string_view mime_type_for(std::string_view key)
{
    static constexpr std::pair<std::string_view, std::string_view> s_types[] = {
        { ".html", "text/html" },
        { ".htm", "text/html" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".css", "text/css" },
        { ".json", "application/json" },
        { ".map", "application/json" },
        { ".wasm", "application/wasm" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".gif", "image/gif" },
        { ".webp", "image/webp" },
        { ".ico", "image/x-icon" },
        { ".avif", "image/avif" },
        { ".woff2", "font/woff2" },
        { ".woff", "font/woff" },
        { ".ttf", "font/ttf" },
        { ".otf", "font/otf" },
        { ".txt", "text/plain" },
        { ".webm", "video/webm" },
    };
    auto slash = key.rfind('/');
    // Only the last component is searched for a dot. In "/v1.2/readme" the dot belongs to the
    // folder, so the file has no extension and gets the general binary type.
    auto file_name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    auto extension = file_name.substr(dot);
    // Lowers only the first argument, so ".PNG" finds ".png" but the table's entries must be in
    // lower case. The sizes are compared first because std::equal reads as many characters from
    // the second text as the first has.
    auto same_letters = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) == y;
        });
    };
    for (auto const& [known, type] : s_types) {
        if (same_letters(extension, known))
            return type;
    }
    return "application/octet-stream";
}

std::uint64_t random_nonce()
{
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        // May deliver fewer bytes than asked or be interrupted by a signal, so the loop asks for
        // the rest, placed behind what has already arrived.
        ssize_t const n = getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            break;
    }
    // Without the system's random source a nonce would be guessable, and a
    // guessable nonce admits injected scripts; stop rather than serve one.
    if (got < sizeof value)
        g_error("no random source for the page's nonces");
    return value;
}

// Changes the page in place: its placeholders become numbers, and the same numbers go into the
// returned header. A nonce made for one response does not fit another, so neither half can be
// reused alone.
std::string page_policy(ContentSecurityPolicy const& policy, std::vector<CspHashEntry> const& hashes, std::string& page, NonceSource const& nonce)
{
    // Works on a copy, so nonces do not pile up in the configured policy from page to page.
    auto directives = policy.directives;
    struct Kind {
        CspHashKind kind;
        std::string_view directive;
        std::string_view placeholder;
    };
    for (auto const& [kind, directive, placeholder] : { Kind { CspHashKind::Script, "script-src", s_script_nonce_placeholder }, Kind { CspHashKind::Style, "style-src", s_style_nonce_placeholder } }) {
        // For a directive listed as unmodified, the placeholders in the page stay as they are too.
        if (std::find(policy.unmodified.begin(), policy.unmodified.end(), directive) != policy.unmodified.end())
            continue;
        std::vector<std::string> nonces;
        // Gives a separate nonce to each placeholder and resumes the search behind the inserted
        // number.
        for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
            nonces.push_back(std::to_string(nonce()));
            page.replace(at, placeholder.size(), nonces.back());
            at += nonces.back().size();
        }
        bool const any_hash = std::any_of(hashes.begin(), hashes.end(), [&](CspHashEntry const& entry) { return entry.kind == kind; });
        // With nothing to admit, the directive is left alone. Adding it would put it in place of
        // "default-src" for this kind of content and so change the policy for no reason.
        if (nonces.empty() && !any_hash)
            continue;
        auto found = std::find_if(directives.begin(), directives.end(), [&](auto const& entry) { return entry.first == directive; });
        // insert() may move the entries, so its returned iterator replaces the old one.
        if (found == directives.end())
            found = directives.insert(directives.end(), { std::string(directive), {} });
        auto& sources = found->second;
        // A directive created here no longer falls back to "default-src", so the program's own
        // files must be admitted by name. The search avoids a second entry where the policy
        // already has one.
        if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
            sources.push_back("'self'");
        for (auto const& number : nonces)
            sources.push_back("'nonce-" + number + "'");
        for (auto const& entry : hashes) {
            if (entry.kind == kind)
                sources.push_back(entry.source);
        }
    }
    std::string header;
    // Joins the entries in their stored order, for example "default-src 'self'; script-src 'self'
    // 'nonce-7'". A directive without sources is written as its bare name.
    for (auto const& [name, sources] : directives) {
        if (!header.empty())
            header += "; ";
        header += name;
        for (auto const& source : sources)
            header += " " + source;
    }
    return header;
}

}
