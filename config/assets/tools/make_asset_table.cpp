// Build-time tool: turns the front end's build output into the program's
// asset table. Every file becomes one brotli stream (22-bit window) in one
// blob; a generated C++ source embeds the blob with .incbin and holds the
// sorted index and the script hashes of this build: one for every JavaScript
// file and, per HTML page, one for each of its inline scripts, so the pages'
// Content-Security-Policy admits exactly the scripts built with them.
// Usage: make_asset_table <front-end dir> <output dir>
//
// The outputs are rewritten only when their content changes, and the work is
// skipped when no input file changed since the last run, so an unchanged front
// end costs no recompression and no recompilation.
#include "config/assets/csp_hashes.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int s_quality = 9;
constexpr int s_window_bits = 22;
constexpr char const* s_format_version = "asset-table 2";

struct InputFile {
    std::string key;
    fs::path path;
};

bool read_file(fs::path const& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = std::move(buffer).str();
    return static_cast<bool>(in) || in.eof();
}

// Writes through a temporary name and renames, and leaves the file alone when
// it already holds these bytes.
bool write_if_changed(fs::path const& path, std::string const& content)
{
    std::string existing;
    if (fs::exists(path) && read_file(path, existing) && existing == content)
        return true;
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            return false;
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    return !error;
}

std::string c_string_literal(std::string const& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool compress(std::string const& input, std::string& output)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0)
        size = input.size() + 1024;
    output.resize(size);
    if (!BrotliEncoderCompress(s_quality, s_window_bits, BROTLI_MODE_GENERIC, input.size(),
            reinterpret_cast<std::uint8_t const*>(input.data()), &size, reinterpret_cast<std::uint8_t*>(output.data())))
        return false;
    output.resize(size);
    return true;
}

}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_asset_table <front-end dir> <output dir>\n");
        return 2;
    }
    fs::path const input_dir = argv[1];
    fs::path const output_dir = argv[2];
    std::error_code error;
    if (!fs::is_directory(input_dir, error)) {
        std::fprintf(stderr, "make_asset_table: %s is not a directory\n", input_dir.c_str());
        return 1;
    }
    fs::create_directories(output_dir, error);

    std::vector<InputFile> files;
    for (auto it = fs::recursive_directory_iterator(input_dir, error); !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        files.push_back({ "/" + fs::relative(it->path(), input_dir).generic_string(), it->path() });
    }
    if (error) {
        std::fprintf(stderr, "make_asset_table: cannot list %s: %s\n", input_dir.c_str(), error.message().c_str());
        return 1;
    }
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.key < b.key; });

    std::string manifest = std::string(s_format_version) + "\n" + input_dir.string() + "\n";
    for (auto const& file : files) {
        auto time = fs::last_write_time(file.path, error).time_since_epoch().count();
        manifest += file.key + " " + std::to_string(fs::file_size(file.path, error)) + " " + std::to_string(time) + "\n";
    }
    fs::path const manifest_path = output_dir / "assets.manifest";
    fs::path const blob_path = output_dir / "assets.bin";
    fs::path const index_path = output_dir / "assets_index.cpp";
    std::string previous;
    if (fs::exists(blob_path) && fs::exists(index_path) && read_file(manifest_path, previous) && previous == manifest)
        return 0;

    std::string blob;
    std::ostringstream entries;
    std::vector<std::string> global_hashes;
    std::ostringstream page_lists;
    std::ostringstream page_entries;
    std::size_t page_count = 0;
    std::uint64_t checksum = 1469598103934665603ull;
    for (auto const& file : files) {
        std::string content, packed;
        if (!read_file(file.path, content)) {
            std::fprintf(stderr, "make_asset_table: cannot read %s\n", file.path.c_str());
            return 1;
        }
        if (file.key.ends_with(".js"))
            global_hashes.push_back(tovix::config::csp_sha256_source(content));
        if (file.key.ends_with(".html")) {
            std::vector<std::string> page;
            for (auto script : tovix::config::inline_scripts(content))
                page.push_back(tovix::config::csp_sha256_source(script));
            page_lists << "constexpr std::array<std::string_view, " << page.size() << "> s_page_" << page_count << " {";
            for (auto const& source : page)
                page_lists << " " << c_string_literal(source) << ",";
            page_lists << " };\n";
            // Files are visited in key order, so the pages come out sorted.
            page_entries << "    tovix::config::PageHashes { " << c_string_literal(file.key) << ", s_page_" << page_count << " },\n";
            ++page_count;
        }
        if (!compress(content, packed)) {
            std::fprintf(stderr, "make_asset_table: cannot compress %s\n", file.path.c_str());
            return 1;
        }
        for (unsigned char c : packed)
            checksum = (checksum ^ c) * 1099511628211ull;
        entries << "    { " << c_string_literal(file.key) << ", " << blob.size() << "u, " << packed.size() << "u },\n";
        blob += packed;
        if (blob.size() > 0xffffffffu) {
            std::fprintf(stderr, "make_asset_table: the front end exceeds 4 GiB\n");
            return 1;
        }
    }

    std::sort(global_hashes.begin(), global_hashes.end());
    std::ostringstream global_list;
    for (auto const& source : global_hashes)
        global_list << "    " << c_string_literal(source) << ",\n";

    std::ostringstream index;
    index << "// Generated by make_asset_table from " << input_dir.generic_string() << "; do not edit.\n"
          << "// Blob checksum " << checksum << ": a changed blob always changes this file.\n"
          << "#include \"config/assets/asset_table.h\"\n\n"
          << "#include <array>\n\n"
          << "__asm__(\".section .rodata\\n\"\n"
          << "        \".balign 16\\n\"\n"
          << "        \".hidden tovix_asset_blob\\n\"\n"
          << "        \"tovix_asset_blob:\\n\"\n"
          << "        \".incbin \\\"" << fs::absolute(blob_path).generic_string() << "\\\"\\n\"\n"
          << "        \".hidden tovix_asset_blob_end\\n\"\n"
          << "        \"tovix_asset_blob_end:\\n\"\n"
          << "        \".byte 0\\n\"\n"
          << "        \".previous\\n\");\n\n"
          << "extern \"C\" unsigned char const tovix_asset_blob[];\n"
          << "extern \"C\" unsigned char const tovix_asset_blob_end[];\n\n"
          << "namespace {\n"
          << "constexpr tovix::config::AssetEntry s_entries[] = {\n"
          << (files.empty() ? "    { \"\", 0u, 0u },\n" : entries.str())
          << "};\n"
          << "constexpr std::size_t s_entry_count = " << files.size() << ";\n"
          << "constexpr std::array<std::string_view, " << global_hashes.size() << "> s_global_hashes {\n"
          << global_list.str()
          << "};\n"
          << page_lists.str()
          << "constexpr std::array<tovix::config::PageHashes, " << page_count << "> s_page_hashes {\n"
          << page_entries.str()
          << "};\n"
          << "}\n\n"
          << "tovix::config::AssetTable const& tovix::config::embedded_asset_table()\n"
          << "{\n"
          << "    static AssetTable const table(std::span(s_entries, s_entry_count),\n"
          << "        std::span(tovix_asset_blob, static_cast<std::size_t>(tovix_asset_blob_end - tovix_asset_blob)),\n"
          << "        s_global_hashes, s_page_hashes);\n"
          << "    return table;\n"
          << "}\n";

    if (!write_if_changed(blob_path, blob) || !write_if_changed(index_path, index.str()) || !write_if_changed(manifest_path, manifest)) {
        std::fprintf(stderr, "make_asset_table: cannot write into %s\n", output_dir.c_str());
        return 1;
    }
    std::printf("make_asset_table: %zu files, %zu compressed bytes, %zu script hashes, %zu pages\n", files.size(), blob.size(), global_hashes.size(), page_count);
    return 0;
}
