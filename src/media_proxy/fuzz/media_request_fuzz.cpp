// What the page asks of the media scheme: the URI, its path for stored files
// and remote media, and the Range header. A stored file's path never leaves
// the data folder, and a range that reads is well ordered.

#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/range_answers.h"

#include <cstdlib>
#include <string_view>

using namespace tovix::media;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto path = media_uri_path(text)) {
        (void)parse_local_media_path(*path);
        (void)parse_remote_media_path(*path);
    }
    if (auto local = parse_local_media_path(text)) {
        (void)local;
    }
    if (auto remote = parse_remote_media_path(text); remote && !remote->url.starts_with("https://"))
        std::abort();

    auto slash = text.find('/');
    if (slash != std::string_view::npos) {
        std::filesystem::path const root = "/data";
        if (auto file = media_file_path(root, text.substr(0, slash), text.substr(slash + 1))) {
            auto relative = file->lexically_relative(root);
            if (relative.empty() || *relative.begin() == ".." || file->lexically_normal() != *file)
                std::abort();
        }
    }

    auto range = parse_range_header(text);
    if (auto const* bounded = std::get_if<RangeBounded>(&range); bounded && bounded->end < bounded->start)
        std::abort();
    (void)parse_u64(text);
    return 0;
}
