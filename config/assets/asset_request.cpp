#include "config/assets/asset_request.h"

#include <array>
#include <glib.h>
#include <utility>

namespace tovix::config {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    gchar* valid = g_utf8_make_valid(out.data(), static_cast<gssize>(out.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}

std::string asset_key_for_path(std::string_view uri_path)
{
    if (ends_with(uri_path, "/"))
        uri_path.remove_suffix(1);
    std::string path = percent_decode(uri_path);
    if (path.empty())
        return "/index.html";
    return path.starts_with('/') ? path : "/" + path;
}

std::optional<AssetAnswer> find_asset_for_path(AssetProvider const& provider, std::string_view uri_path)
{
    std::string const key = asset_key_for_path(uri_path);
    std::array<std::string, 4> candidates { key, key + ".html", key + "/index.html", "/index.html" };
    for (auto& candidate : candidates) {
        if (auto bytes = provider.get(candidate)) {
            auto mime = mime_type_for(candidate);
            return AssetAnswer { std::move(candidate), std::move(*bytes), mime };
        }
    }
    return std::nullopt;
}

std::string_view mime_type_for(std::string_view key)
{
    static constexpr std::pair<std::string_view, std::string_view> s_types[] = {
        { ".html", "text/html" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".css", "text/css" },
        { ".json", "application/json" },
        { ".wasm", "application/wasm" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".gif", "image/gif" },
        { ".webp", "image/webp" },
        { ".ico", "image/x-icon" },
        { ".woff2", "font/woff2" },
        { ".woff", "font/woff" },
        { ".ttf", "font/ttf" },
        { ".txt", "text/plain" },
        { ".map", "application/json" },
    };
    for (auto const& [suffix, type] : s_types) {
        if (ends_with(key, suffix))
            return type;
    }
    return "application/octet-stream";
}

}
