/*
 * Turns bytes into policy hash sources and picks the inline scripts out of an HTML page with one
 * forward scan. The scan goes from one "<" to the next, skips comments, has the attributes of a
 * script tag read to learn whether it has a src, and then cuts out the text up to the matching end
 * tag. The scripts it returns are views into the page, so the page must outlive them.
 */
#include "config/assets/csp_hashes.h"

#include <glib.h>

namespace tovix::config {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `html` holds `word` at `at`, ignoring ASCII case.
bool word_at(std::string_view html, std::size_t at, std::string_view word)
{
    // Callers keep `at` within html, otherwise the subtraction would wrap. Only html is folded, so
    // word has to be given in lower case.
    if (html.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(html[at + i]) != word[i])
            return false;
    }
    return true;
}

// "<script" or "</script" ends where the tag name ends.
bool tag_name_ends(std::string_view html, std::size_t at)
{
    return at >= html.size() || is_space(html[at]) || html[at] == '>' || html[at] == '/';
}

struct OpenTag {
    std::size_t end; // just past '>'
    bool has_src;
};

// Reads the attributes of a start tag whose name ends at `at`.
OpenTag read_attributes(std::string_view html, std::size_t at)
{
    bool has_src = false;
    std::size_t i = at;
    while (i < html.size()) {
        char const c = html[i];
        if (is_space(c) || c == '/') {
            ++i;
            continue;
        }
        // Quoted values are skipped whole further down, so the ">" in data-x="a>b" does not end
        // the tag here.
        if (c == '>')
            return { i + 1, has_src };
        std::size_t const name_start = i;
        while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/')
            ++i;
        // The length test keeps data-src from counting; a bare src without a value does count.
        if (i - name_start == 3 && word_at(html, name_start, "src"))
            has_src = true;
        while (i < html.size() && is_space(html[i]))
            ++i;
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && is_space(html[i]))
                ++i;
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                auto const close = html.find(html[i], i + 1);
                i = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                while (i < html.size() && !is_space(html[i]) && html[i] != '>')
                    ++i;
            }
        }
    }
    return { html.size(), has_src };
}

}

std::string csp_sha256_source(std::span<std::uint8_t const> bytes)
{
    guint8 digest[32];
    // Goes in as the buffer's capacity and comes back as the digest's length, which the encoding
    // below uses.
    gsize length = sizeof digest;
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, bytes.data(), static_cast<gssize>(bytes.size()));
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest, length);
    std::string source = "'sha256-" + std::string(base64) + "'";
    g_free(base64);
    return source;
}

std::string csp_sha256_source(std::string_view text)
{
    return csp_sha256_source(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

std::vector<std::string_view> inline_scripts(std::string_view html)
{
    std::vector<std::string_view> scripts;
    std::size_t i = 0;
    while (i < html.size()) {
        auto const open = html.find('<', i);
        if (open == std::string_view::npos)
            break;
        if (html.substr(open).starts_with("<!--")) {
            auto const close = html.find("-->", open + 4);
            i = close == std::string_view::npos ? html.size() : close + 3;
            continue;
        }
        // Turns away noscript, where the name differs, and scripts, where the name runs on past
        // the word.
        if (!word_at(html, open, "<script") || !tag_name_ends(html, open + 7)) {
            i = open + 1;
            continue;
        }
        auto const tag = read_attributes(html, open + 7);
        // The text runs to the first "</script" that ends a tag name.
        std::size_t end = tag.end;
        while (true) {
            end = html.find("</", end);
            if (end == std::string_view::npos || (word_at(html, end, "</script") && tag_name_ends(html, end + 8)))
                break;
            // Moves past this "</" so that the next search finds a later one; a "</b" inside the
            // script is plain text.
            end += 2;
        }
        if (end == std::string_view::npos)
            end = html.size();
        // A script with src is left out, but its text has been passed over as well, so nothing
        // inside it is taken for a tag.
        if (!tag.has_src)
            scripts.push_back(html.substr(tag.end, end - tag.end));
        auto const after = html.find('>', end);
        i = after == std::string_view::npos ? html.size() : after + 1;
    }
    return scripts;
}

}
