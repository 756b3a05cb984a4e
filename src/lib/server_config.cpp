/*
 * Builds the JSON answer that tells the page its API and media bases, push settings and, if given,
 * outside services. built_in_push_settings() gathers the push values set at build time in the form
 * server_config() takes, and outside_services_json() supplies the nested services object.
 */
#include "src/lib/server_config.h"

#include "tovix-api/src/rest/text.h"
#include "tovix/build_settings.h"

namespace tovix {

PushSettings built_in_push_settings()
{
    return {
        .project_id = build_settings::fcm_project_id,
        .application_id = build_settings::fcm_application_id,
        .api_key = build_settings::fcm_api_key,
        .sender_id = build_settings::fcm_sender_id,
    };
}

// The keys are a contract with the reader of the answer and differ in spelling from the C++
// fields, as in "ipGeolocation" for ip_geolocation.
CommandJson outside_services_json(build_settings::OutsideServices const& outside)
{
    return CommandJson {
        { "geocoding", outside.geocoding },
        { "ipGeolocation", outside.ip_geolocation },
        { "mapTiles", outside.map_tiles },
        { "translate", outside.translate },
        { "gemini", outside.gemini },
        { "openai", outside.openai },
        { "anthropic", outside.anthropic },
        { "gifApi", outside.gif_api },
        { "musicAccounts", outside.music_accounts },
        { "musicApi", outside.music_api },
        { "musicImages", outside.music_images },
        { "codeHostApi", outside.code_host_api },
        { "roomServer", outside.room_server },
    };
}

CommandJson server_config(std::string const& api_base, std::string const& media_base, PushSettings const& push,
    build_settings::OutsideServices const* outside)
{
    // Stays null unless all four push values are present, so the reader never gets a partial set.
    CommandJson fcm = nullptr;
    auto trimmed = [](std::string_view text) { return std::string(api::trim_unicode(text)); };
    // The trimmed copies are both tested and sent: a value of only spaces counts as missing. The
    // order matters, as the members below pick them by index.
    std::string values[] = { trimmed(push.project_id), trimmed(push.application_id), trimmed(push.api_key), trimmed(push.sender_id) };
    bool complete = std::all_of(std::begin(values), std::end(values), [](auto const& v) { return !v.empty(); });
    if (complete) {
        fcm = CommandJson {
            { "projectId", values[0] },
            { "applicationId", values[1] },
            { "apiKey", values[2] },
            { "senderId", values[3] },
        };
    }
    CommandJson answer { { "apiBase", api_base }, { "mediaBase", media_base }, { "fcm", std::move(fcm) } };
    // A null pointer leaves the "outside" key out altogether, whereas "fcm" is always there, if
    // only as null.
    if (outside)
        answer["outside"] = outside_services_json(*outside);
    return answer;
}

}
