/*
 * Builds the default device description and the user agent made from it. Ids come from the
 * kernel's random source, the time zone from the system files, and both are brought into a fixed
 * form before they enter DeviceInfo. A failed time-zone lookup falls back to UTC, whereas a
 * failing random source ends the program.
 */
#include "tovix-api/src/client/device_info.h"

#include "tovix-api/src/rest/text.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tovix::api {

namespace {

// A signal may cut a draw short; a kernel that keeps failing it is broken.
constexpr int s_max_interrupted_draws = 100;

// Ids drawn here must never be weak or repeated, and a kernel whose random
// source fails cannot give better ones: stop the program rather than spin.
void random_bytes(void* out, size_t size)
{
    auto* bytes = static_cast<unsigned char*>(out);
    size_t done = 0;
    int interrupted = 0;
    while (done < size) {
        ssize_t n = getrandom(bytes + done, size - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // The count covers the whole call and is not reset by a successful draw: 99 interruptions
        // are retried, the hundredth falls through to the abort.
        if (n < 0 && errno == EINTR && ++interrupted < s_max_interrupted_draws)
            continue;
        std::fprintf(stderr, "tovix-api: the system's random source failed: %s\n", n < 0 ? std::strerror(errno) : "no bytes");
        std::abort();
    }
}

}

std::string format_device_id(uint64_t value)
{
    // Sixteen digits and the terminating zero; 255 gives "00000000000000ff".
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string random_uuid_v4()
{
    std::array<unsigned char, 16> b;
    random_bytes(b.data(), b.size());
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
    // variant, binary 10: 0xab in byte 6 turns into 0x4b, 0xff in byte 8 into 0xbf.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string header_field(std::string_view text)
{
    std::string replaced(text);
    // ';' separates the fields of the user agent, so one inside a value would shift the fields
    // after it.
    std::ranges::replace(replaced, ';', ' ');
    return std::string(trim_unicode(replaced));
}

std::optional<std::string> system_time_zone()
{
    std::error_code error;
    // Fails when the path is missing or a plain file instead of a link; /etc/timezone is tried
    // then. A link to "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris".
    auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error) {
        std::string path = target.string();
        if (auto at = path.find("zoneinfo/"); at != std::string::npos)
            return path.substr(at + 9);
    }
    std::ifstream file("/etc/timezone");
    std::string name;
    if (file && std::getline(file, name) && !name.empty())
        return name;
    return std::nullopt;
}

std::string checked_time_zone(std::optional<std::string> const& name)
{
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '+' || c == '-';
    };
    if (!name || name->empty() || !std::ranges::all_of(*name, allowed))
        return "UTC";
    return *name;
}

DeviceInfo default_device_info(std::function<std::optional<std::string>()> const& time_zone_lookup)
{
    uint64_t id;
    random_bytes(&id, sizeof id);
    DeviceInfo info;
    info.device_type = 2;
    info.device_id = format_device_id(id);
    info.os = header_field("Linux");
    info.screen_resolution = "00x00";
    info.total_ram = "0";
    info.advertising_id = random_uuid_v4();
    info.device_model = header_field("PC");
    info.manufacturer = header_field("unknown");
    info.timezone = checked_time_zone(time_zone_lookup());
    info.locale = "en_US";
    info.accept_language = "en-US";
    return info;
}

DeviceInfo default_device_info()
{
    return default_device_info(system_time_zone);
}

std::string build_user_agent(ClientIdentity const& identity, DeviceInfo const& device)
{
    // With the default identity and device this gives "tovix1/0.0.0;0;Free;Linux;PC;unknown".
    return identity.identifier + "/" + identity.version + ";" + identity.build + ";Free;" + device.os + ";" + device.device_model + ";" + device.manufacturer;
}

}
