/*
 * Turns media URIs into targets and back, and derives the keys and file paths used for them. A URI
 * is first cut to its path; a kind letter then selects the local or remote parser, and both share
 * one decoder that rejects bad base64url, empty payloads and invalid UTF-8. Local names must also
 * pass the directory and key checks before they reach the file system. The functions keep no state
 * and report bad input as an empty optional or false.
 */
#include "src/media_proxy/media_uri.h"

#include "tovix-api/src/signing/base64url.h"

namespace tovix::media {

namespace {

// Decodes each sequence to its code point, since checking the byte pattern alone would let
// malformed values through. Empty text counts as valid.
bool is_valid_utf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so this check keeps the loop below inside
        // the text when a sequence is cut short.
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr uint32_t smallest[] = { 0, 0x80, 0x800, 0x10000 };
        // The bytes C0 AF, for example, decode to 0x2F, which is below the two-byte minimum of
        // 0x80 and is refused.
        if (code < smallest[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

// The decoded payload of "/" kind payload when the kind is one of `kinds`.
std::optional<std::pair<char, std::string>> decode_path(std::string_view path, std::string_view kinds)
{
    if (path.size() < 2 || path[0] != '/')
        return std::nullopt;
    char kind = path[1];
    if (kinds.find(kind) == std::string_view::npos)
        return std::nullopt;
    auto decoded = api::base64url_decode(path.substr(2));
    // A path of just "/" and a kind passes the length check above but has an empty payload, so it
    // ends here.
    if (!decoded || decoded->empty() || !is_valid_utf8(*decoded))
        return std::nullopt;
    return std::pair { kind, std::move(*decoded) };
}

// ASCII only, whatever the process's locale.
bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_content_type(std::string_view text)
{
    // The allowed characters leave out spaces, semicolons and line breaks, so a type with
    // parameters such as a charset does not pass.
    if (text.empty() || text.size() > 64 || text.find('/') == std::string_view::npos)
        return false;
    for (unsigned char c : text)
        if (!(is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/'))
            return false;
    return true;
}

}

std::optional<std::string> media_uri_path(std::string_view uri)
{
    constexpr std::string_view scheme = "qvmedia://";
    if (!uri.starts_with(scheme))
        return std::nullopt;
    auto rest = uri.substr(scheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto path = rest.substr(slash);
    return std::string(path.substr(0, path.find_first_of("?#")));
}

bool is_valid_media_key(std::string_view text)
{
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool is_valid_media_dir(std::string_view text)
{
    if (text.size() < 5 || text.size() > 80 || !text.starts_with("media"))
        return false;
    for (unsigned char c : text)
        if (!(is_ascii_alnum(c) || c == '_' || c == '-'))
            return false;
    return true;
}

std::optional<LocalMediaTarget> parse_local_media_path(std::string_view path)
{
    auto decoded = decode_path(path, "lm");
    if (!decoded)
        return std::nullopt;
    std::string_view text = decoded->second;
    std::optional<std::string> content_type;
    // The payload is dir "/" key, optionally followed by "|" and a content type. The type is cut
    // off before the slash search, because it contains a slash itself. A malformed type is dropped
    // and the target still stands.
    if (auto bar = text.find('|'); bar != std::string_view::npos) {
        auto candidate = text.substr(bar + 1);
        if (is_content_type(candidate))
            content_type = std::string(candidate);
        text = text.substr(0, bar);
    }
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto dir = text.substr(0, slash);
    auto key = text.substr(slash + 1);
    // Neither name may contain a dot or slash, so a key with a further slash fails here.
    if (!is_valid_media_dir(dir) || !is_valid_media_key(key))
        return std::nullopt;
    return LocalMediaTarget { std::string(dir), std::string(key), std::move(content_type), decoded->first };
}

std::optional<RemoteMediaTarget> parse_remote_media_path(std::string_view path)
{
    auto decoded = decode_path(path, "iv");
    if (!decoded || !decoded->second.starts_with("https://"))
        return std::nullopt;
    return RemoteMediaTarget { std::move(decoded->second), decoded->first == 'v' };
}

std::optional<std::filesystem::path> media_file_path(std::filesystem::path const& data_dir, std::string_view dir, std::string_view key)
{
    // Checked again here because callers can pass names that did not come from the parser; the
    // result is always exactly two levels below data_dir.
    if (!is_valid_media_dir(dir) || !is_valid_media_key(key))
        return std::nullopt;
    return data_dir / dir / key;
}

std::string remote_media_key(std::string_view url, std::string_view cdn_host_suffix)
{
    auto question = url.find('?');
    if (question != std::string_view::npos) {
        auto before = url.substr(0, question);
        auto query = url.substr(question + 1);
        // An empty suffix would be found in every URL, so it has to be ruled out first. Without
        // "Signature" in the query, the query may select a different object and stays in the key.
        if (!cdn_host_suffix.empty() && before.find(cdn_host_suffix) != std::string_view::npos && query.find("Signature") != std::string_view::npos)
            return std::string(before);
    }
    return std::string(url);
}

std::string url_host(std::string_view url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return "unknown";
    auto rest = url.substr(scheme_end + 3);
    // Without a slash, find gives npos and the whole rest is returned; a port stays part of the
    // result.
    return std::string(rest.substr(0, rest.find('/')));
}

std::optional<std::string> url_path(std::string_view text)
{
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    auto rest = text.substr(scheme_end + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto path = rest.substr(slash);
    return std::string(path.substr(0, path.find_first_of("?#")));
}

// The inverse of parse_remote_media_path for https URLs in valid UTF-8; other input is encoded
// too, but that parser refuses it.
std::string remote_media_path(std::string_view url, bool video)
{
    return std::string("/") + (video ? "v" : "i") + api::base64url_encode(url);
}

}
