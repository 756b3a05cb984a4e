#pragma once

// Media URIs ("qvmedia://" authority "/" kind base64url-payload) and the keys
// the proxy tracks media under. Pure functions; any thread.

#include "runtime/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::media {

// A stored file: kind 'l' is served whole, 'm' in ranged pieces.
struct LocalMediaTarget {
    std::string dir;
    std::string key;
    std::optional<std::string> content_type;
    char kind { 'l' };
    bool operator==(LocalMediaTarget const&) const = default;
};

// A remote image ('i') or video ('v') behind an https URL.
struct RemoteMediaTarget {
    std::string url;
    bool video { false };
    bool operator==(RemoteMediaTarget const&) const = default;
};

// The path of a raw media URI, without query or fragment.
std::optional<std::string> media_uri_path(std::string_view uri);
std::optional<LocalMediaTarget> parse_local_media_path(std::string_view path);
std::optional<RemoteMediaTarget> parse_remote_media_path(std::string_view path);

// 32 of [0-9a-f].
bool is_valid_media_key(std::string_view text);
// 5-80 bytes of [A-Za-z0-9_-] beginning "media".
bool is_valid_media_dir(std::string_view text);

// data_dir/dir/key, or nothing for a bad name.
std::optional<std::filesystem::path> media_file_path(std::filesystem::path const& data_dir, std::string_view dir, std::string_view key);

// Signed URLs of the CDN are tracked without their query (the signature
// changes, the object does not); every other URL is its own key.
std::string remote_media_key(std::string_view url, std::string_view cdn_host_suffix);

// What log lines and failure records name: the authority, "unknown" without "://".
std::string url_host(std::string_view url);

// The path of any absolute URL up to "?" or "#".
std::optional<std::string> url_path(std::string_view text);

// The "/" + kind + payload path of a remote target (what the page writes).
std::string remote_media_path(std::string_view url, bool video);

}
