// The name a site suggests for a download (Content-Disposition or the URL's
// last part) becomes a file in the download folder: never a folder part, never
// "." or "..", never an existing entry.
//
// Input: the suggested name, a NUL, then the download's URL.

#include "tests/fuzz/scratch_tree.h"
#include "webview/downloads.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace fs = std::filesystem;

namespace {

struct Fixture {
    tovix::fuzz::ScratchTree tree { "tovix-download-fuzz" };
    Fixture()
    {
        tree.put("report.pdf", "old");
        tree.put("report (1).pdf", "old");
        tree.put("Unknown", "old");
        fs::create_directory(tree.root() / "photos");
    }
};

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static Fixture fixture;
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto split = input.find('\0');
    // WebKit hands the name over as a C string.
    std::string_view name = input.substr(0, split);
    std::string_view url = split == std::string_view::npos ? std::string_view {} : input.substr(split + 1);

    auto const& base = fixture.tree.root();
    auto path = tovix::webview::proposed_download_path(base, name, url);
    auto file = path.filename();
    std::error_code error;
    if (path.parent_path() != base || file.empty() || file == "." || file == ".." || fs::symlink_status(path, error).type() != fs::file_type::not_found)
        std::abort();
    return 0;
}
