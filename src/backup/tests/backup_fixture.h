/*
 * Gives the backup tests a throwaway profile on disk and a view of zip archives that does not go
 * through the program. A Profile makes a temporary folder with a SQLite database and a media
 * folder, is filled through exec and media_file, and runs the export worker on them while
 * collecting its progress events. Python does the outside work on archives: make_zips writes them
 * for an import, and python_entries reads them into JSON that names, entry and lines take apart.
 * Those commands go through the shell, so quoting limits the text they can carry.
 */
#pragma once

// Real profile databases and archives for the backup tests, and readers that
// look at archives from outside the program.

#include "src/backup/backup_export.h"
#include "tests/native/test_environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>

namespace tovix::backup {

namespace fs = std::filesystem;
using nlohmann::json;

// Two database keys, for a backup made under one and read under another.
inline std::string const key_a = "0123456789abcdef0123456789abcdef";
// Both keys are 32 lower-case hex digits, and the import tests also use them as media file names.
inline std::string const key_b = "fedcba9876543210fedcba9876543210";

// A success gives an empty string, so a test can compare the text without unwrapping the result.
template<typename T>
std::string error_of(std::expected<T, std::string> const& result)
{
    return result ? std::string() : result.error();
}

inline std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string shell(std::string const& command)
{
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    int status = ::pclose(pipe);
    // The number shown is the raw wait status, so on Linux a command that exits with 1 reads "exit
    // 256".
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

// The archive as Python's zipfile reads it: every entry's header fields and
// its bytes.
inline json python_entries(fs::path const& archive)
{
    // The shell gets this script in single quotes, so it may contain none itself. In a zip's local
    // header the length of the extra field stands at offset 28 and the name starts at offset 30.
    // Entry bytes travel as hex because a JSON string cannot hold arbitrary bytes.
    std::string script = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = []
for i in z.infolist():
    z.fp.seek(i.header_offset + 28); extra_len = int.from_bytes(z.fp.read(2), "little")
    z.fp.seek(i.header_offset + 30 + len(i.orig_filename.encode())); local_extra = z.fp.read(extra_len)
    out.append({"name": i.filename, "method": i.compress_type, "date": list(i.date_time),
                "mode": i.external_attr >> 16, "zip64_local": local_extra[:2] == b"\x01\x00",
                "data": z.read(i).hex()})
print(json.dumps(out))
)";
    auto entries = json::parse(shell("python3 -c '" + script + "' '" + archive.string() + "'"));
    for (auto& e : entries) {
        auto hex = e["data"].get<std::string>();
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        // From here on data may hold bytes that are not UTF-8, and dump() on such an entry throws.
        e["data"] = bytes;
    }
    return entries;
}

inline std::vector<std::string> names(json const& entries)
{
    std::vector<std::string> result;
    for (auto const& entry : entries)
        result.push_back(entry["name"]);
    return result;
}

// A missing name gives JSON null, and of two entries with the same name the first is returned.
inline json entry(json const& entries, std::string const& name)
{
    for (auto const& e : entries) {
        if (e["name"] == name)
            return e;
    }
    return nullptr;
}

// A line feed at the end adds no row, but an empty line in between does not parse and throws.
inline std::vector<json> lines(json const& e)
{
    std::vector<json> rows;
    std::istringstream in(e["data"].get<std::string>());
    for (std::string line; std::getline(in, line);)
        rows.push_back(json::parse(line));
    return rows;
}

// Writes zips with Python's zipfile, one process for all: `archives` maps a
// path to its entries (name to text); an optional entry of `zeros` zero
// bytes goes into every one (deflated to almost nothing).
inline void make_zips(json const& archives, std::string const& zeros_entry = "", std::size_t zeros = 0)
{
    std::string script = "import json, sys, zipfile\n"
                         "for path, entries in json.loads(sys.argv[1]).items():\n"
                         "  z = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)\n"
                         "  for k, v in entries.items(): z.writestr(k, v)\n"
                         "  if sys.argv[2]: z.writestr(sys.argv[2], bytes(int(sys.argv[3])))\n"
                         "  z.close()\n";
    // The script stands in double quotes and the JSON in single quotes, so the Python text uses
    // single quotes only, and no path or entry text may contain an apostrophe.
    std::string command = "python3 -c \"" + script + "\" '" + archives.dump() + "' '" + zeros_entry + "' " + std::to_string(zeros);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline void make_zip(fs::path const& path, json entries, std::string const& zeros_entry = "", std::size_t zeros = 0)
{
    // The entries are a JSON object sorted by key, so the zip holds them in name order, whatever
    // order the test lists them in.
    make_zips({ { path.string(), std::move(entries) } }, zeros_entry, zeros);
}

// A profile database from the page's schema in WAL mode, with its media
// folder, in a data folder of its own.
class Profile {
public:
    explicit Profile(std::int64_t owner = 1001)
        : owner(owner)
    {
        char pattern[] = "/tmp/tovix-backup-XXXXXX";
        root = ::mkdtemp(pattern);
        data_dir = root / "data";
        db_name = "chat-" + std::to_string(owner) + ".sqlite3";
        media_dir = data_dir / ("media-" + std::to_string(owner));
        fs::create_directories(media_dir);
        db_path = data_dir / db_name;
        EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
        exec("PRAGMA journal_mode = WAL");
        exec(read_text(tovix::test_support::test_path("TOVIX_PROFILE_SCHEMA_SQL")));
    }
    ~Profile()
    {
        // The connection is closed before its files are deleted. Both belong to this object, so
        // pass a Profile by reference.
        sqlite3_close(db);
        fs::remove_all(root);
    }

    void exec(std::string const& sql)
    {
        char* error = nullptr;
        // A failed ASSERT returns from this helper only, and the calling test goes on.
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
    }

    void media_file(std::string const& key, std::string const& bytes)
    {
        std::ofstream(media_dir / key, std::ios::binary) << bytes;
    }

    struct Run {
        Outcome<> outcome;
        std::vector<BackupProgress> events;
    };

    Run export_to(fs::path const& dest, std::vector<std::string> categories, json remote = nullptr)
    {
        Run result;
        ProgressEmitter progress([&](BackupProgress const& p) { result.events.push_back(p); },
            [this] { return clock; });
        ExportRequest request { db_name, owner, dest, std::move(categories), std::move(remote) };
        result.outcome = run_export_worker(data_dir, request, progress);
        return result;
    }

    std::int64_t owner;
    fs::path root;
    fs::path data_dir;
    std::string db_name;
    fs::path media_dir;
    fs::path db_path;
    sqlite3* db = nullptr;
    // The time the export's progress emitter sees, which stands at zero until a test moves it.
    std::chrono::nanoseconds clock {};
};


}
