// Exports every category of one profile database into a zip, as the
// command does, and prints the wall time in milliseconds; for
// backup_vs_dump.sh.
#include "src/backup/backup_export.h"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s chat-<id>.sqlite3 out.zip\n", argv[0]);
        return 2;
    }
    std::vector<std::string> categories { "chat_messages", "media_albums", "drawer_media", "settings", "saved_phrases",
        "saved_locations", "sexual_health", "profile_details", "profile_photos", "blocked_profiles", "own_albums", "favorites" };
    tovix::backup::ProgressEmitter progress(nullptr);
    auto start = std::chrono::steady_clock::now();
    auto done = tovix::backup::backup_export(argv[1], 1, argv[2], categories, nullptr, progress);
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!done) {
        std::fprintf(stderr, "export failed: %s\n", done.error().c_str());
        return 1;
    }
    std::printf("%.1f\n", elapsed);
    return 0;
}
