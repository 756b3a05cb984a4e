#pragma once

// The proxy's HTTP answers and its Range rules, shared by every road, and
// the answers for stored files (built on the blocking pool).

#include "webview/scheme_types.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tovix::media {

using Response = webview::SchemeResponse;

inline constexpr uint64_t largest_piece = 2097152;

struct RangeFrom {
    uint64_t start;
};
struct RangeBounded {
    uint64_t start;
    uint64_t end;
};
struct RangeSuffix {
    uint64_t length;
};
using ByteRange = std::variant<std::monostate, RangeFrom, RangeBounded, RangeSuffix>;

ByteRange parse_range_header(std::optional<std::string_view> text);

// A u64 decimal with one optional leading "+"; nothing for anything else.
std::optional<uint64_t> parse_u64(std::string_view text);

enum class CacheControl : uint8_t { NoStore, LongLived };
enum class HeadOnly : uint8_t { No, Yes };

// Shared, never changed once made: cached bodies are handed out by reference.
using Body = std::shared_ptr<std::string const>;

struct MediaBody {
    std::optional<std::string> content_type;
    Body body;
};

Response no_store_response(uint16_t status);
Response body_response(std::optional<std::string> const& content_type, std::string_view body, uint16_t status, HeadOnly, CacheControl);
Response bytes_range_response(MediaBody const&, std::optional<std::string_view> range, HeadOnly, CacheControl);

struct Piece {
    std::optional<uint64_t> total;
    std::string body;
    std::optional<std::string> content_type;
    uint64_t start { 0 };
};
Response partial_content_response(Piece const&, HeadOnly);
Response range_not_satisfiable_response(std::optional<uint64_t> total);

struct StoredFileRequest {
    std::filesystem::path path;
    std::optional<std::string> content_type;
    std::optional<std::string> range;
    HeadOnly head { HeadOnly::No };
    char kind { 'l' };
};

// The answer for a stored file, or the I/O error (the caller answers 404 for
// a missing file, 500 otherwise). Blocking.
std::variant<Response, std::error_code> local_media_answer(StoredFileRequest const&);

}
