#include "src/lib/server_config.h"

#include "tovix/build_settings.h"

namespace tovix {

namespace {

std::string trimmed(std::string_view text)
{
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

}

PushSettings built_in_push_settings()
{
    return {
        .project_id = build_settings::fcm_project_id,
        .application_id = build_settings::fcm_application_id,
        .api_key = build_settings::fcm_api_key,
        .sender_id = build_settings::fcm_sender_id,
    };
}

CommandJson server_config(std::string const& api_base, std::string const& media_base, PushSettings const& push)
{
    CommandJson fcm = nullptr;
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
    return CommandJson { { "apiBase", api_base }, { "mediaBase", media_base }, { "fcm", std::move(fcm) } };
}

}
