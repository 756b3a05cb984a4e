// What the page names for the file-system, HTTP and opener plugins, judged
// with the program's own access table. The file-system commands that read
// run for real over a small tree: nothing outside the granted folders, and
// nothing the table denies (cookies, the updater's store, links leading
// out), ever reaches the answer. An address the HTTP or opener scope allows
// names an allowed host or kind.
//
// Input: one byte choosing the command, then the command's arguments as the
// page's JSON.

#include "config/access/desktop_access.h"
#include "config/access/http_scope.h"
#include "config/access/opener_scope.h"
#include "plugins/fs/fs_plugin.h"
#include "tests/fuzz/scratch_tree.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

using namespace tovix;
using namespace tovix::plugins;
namespace fs = std::filesystem;

namespace {

// Planted in the files whose contents must stay hidden; read_files aborts when it turns up in an
// answer. It is made of letters and hyphens alone, so JSON output leaves it unescaped and a plain
// substring search finds it.
constexpr std::string_view s_secret = "NEVER-ANSWERED";
// The first input byte picks an entry by remainder: with six entries, a byte of 7 gives index 1,
// read_text_file. A command that wrote would change the tree that later inputs share.
constexpr std::string_view s_read_commands[] = { "read_file", "read_text_file", "exists", "stat", "lstat", "read_dir" };

// The maps and image search origins are set here but are not among the prefixes in
// judge_addresses, so an HTTP scope that let one of them through would abort the run.
access::ScopeHosts hosts()
{
    return {
        .media_origin = "https://media.example",
        .music_accounts_origin = "https://accounts.music.example",
        .music_api_origin = "https://api.music.example",
        .maps_origin = "https://maps.example",
        .image_search_origin = "https://lens.example",
        .second_image_search_origin = "https://images.example",
        .outside_http_bases = { "https://geo.example/v1" },
    };
}

// Member order matters: root is taken from tree, and plugin keeps references to the resolver and
// to resources, so it is declared after both and destroyed before them.
struct Fixture {
    fuzz::ScratchTree tree { "tovix-paths-fuzz" };
    fs::path root = tree.root();
    std::unique_ptr<FixedPathResolver> paths;
    ResourceTable resources;
    std::unique_ptr<FsPlugin> plugin;
    access::AccessTable table = access::desktop_access_table(hosts());

    Fixture()
    {
        auto data = root / "data";
        auto local = root / "local";
        auto cache = root / "cache";
        tree.put("data/preferences.json", "{}");
        tree.put("data/notes/a.txt", "a");
        tree.put("data/hotswap/current", s_secret);
        tree.put("local/cookies", s_secret);
        tree.put("local/localstorage/x.localstorage", s_secret);
        tree.put("cache/backup-tmp/import-1.zip", "zip");
        tree.put("Downloads/Tovix/old.zip", s_secret);
        tree.put("outside/secret.txt", s_secret);
        // Each link sits in a folder that a base directory names, while its target holds the
        // marker or leads to it. A check of the link's own path alone would let the contents out.
        fs::create_directory_symlink(root / "outside", data / "out");
        fs::create_symlink(local / "cookies", data / "cookies-link");
        fs::create_symlink(root / "outside/secret.txt", cache / "secret-link");
        paths = std::make_unique<FixedPathResolver>(std::map<BaseDirectory, fs::path> {
            { BaseDirectory::AppConfig, root / "config" },
            { BaseDirectory::AppData, data },
            { BaseDirectory::AppLocalData, local },
            { BaseDirectory::AppCache, cache },
            { BaseDirectory::AppLog, data / "logs" },
            { BaseDirectory::Download, root / "Downloads" },
            { BaseDirectory::Document, root / "Documents" },
        });
        plugin = std::make_unique<FsPlugin>(*paths, resources);
    }
};

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes)
{
    return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// Runs one command with the scopes the table grants the main window for it, then searches a
// successful answer for the marker.
void read_files(Fixture& fixture, std::string_view command, std::string_view text)
{
    // With exceptions turned off, malformed JSON comes back as a discarded value, and such input
    // is skipped.
    auto args = Json::parse(text, nullptr, false);
    if (args.is_discarded())
        return;
    Call call { std::string(command), std::move(args), {}, granted_scopes(fixture.table, "fs", command, access::s_main_window), access::s_main_window };
    std::optional<CommandResult> answered;
    fixture.plugin->invoke(std::move(call), [&](CommandResult result) { answered = std::move(result); });
    // The callback writes to a local, so the answer has to be there by the time invoke returns; a
    // missing one counts as a failure.
    if (!answered)
        std::abort();
    if (!*answered)
        return;
    // Bytes are searched as they are, and a JSON answer as its serialized text, so names in a
    // directory listing are covered too.
    std::string seen;
    if (auto const* bytes = std::get_if<Bytes>(&**answered))
        seen.assign(bytes->begin(), bytes->end());
    else
        seen = to_json_text(std::get<Json>(**answered));
    if (seen.find(s_secret) != std::string::npos)
        std::abort();
}

void judge_addresses(Fixture const& fixture, std::string_view text)
{
    auto http = access::HttpScope::create(granted_scopes(fixture.table, "http", "fetch", access::s_main_window));
    if (http.allows(text)) {
        // Hosts compare without case, the default port may be spelled out,
        // and an empty path is "/".
        std::string address(text);
        std::ranges::transform(address, address.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (auto end = address.find_first_of("/?#", 8); end == std::string::npos || address[end] != '/')
            address.insert(end == std::string::npos ? address.size() : end, "/");
        if (auto port = address.find(":443/", 8); port != std::string::npos && port < address.find('/', 8))
            address.erase(port, 4);
        // The closing slash in each prefix keeps a longer host such as "media.example.org" from
        // matching.
        if (!starts_with_any(address, { "https://media.example/", "https://accounts.music.example/", "https://api.music.example/", "https://geo.example/v1/" }))
            std::abort();
    }
    auto opener = access::OpenerScope::create(granted_scopes(fixture.table, "opener", "open_url", access::s_main_window));
    if (opener.allows(text) && !starts_with_any(text, { "mailto:", "tel:", "http://", "https://", "geo:" }))
        std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Built on the first call and kept for the whole process, so the tree is not laid out again
    // for each input.
    static Fixture fixture;
    if (size == 0)
        return 0;
    // The same text serves as JSON arguments and as an address. A single byte leaves it empty,
    // which does not parse as JSON.
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    read_files(fixture, s_read_commands[data[0] % std::size(s_read_commands)], text);
    judge_addresses(fixture, text);
    return 0;
}
