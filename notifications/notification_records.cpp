/*
 * Reads the page's notification records from JsonValue trees and writes active notifications back
 * as JSON. A record's read() pairs a table of field names with a callback: read_record() names a
 * field by its position in the table and the callback stores it, so table order and callback
 * indices must change together. TRY passes the first failure up, so a caller gets either a
 * complete record or one error. Writing uses ordered_json, which keeps keys in the order they are
 * first assigned.
 */
#include "notifications/notification_records.h"

#include <array>
#include <fmt/format.h>
#include <glib.h>
#include <random>

#include "notifications/record_reader.h"

namespace tovix::notifications {

namespace {

int32_t random_id()
{
    // Each thread seeds and keeps its own generator, so overlapping reads share no state and need
    // no lock. Ids are not compared with earlier ones, so a repeat is possible, and both ends of
    // the range can occur.
    thread_local std::mt19937 generator { std::random_device {}() };
    std::uniform_int_distribution<int32_t> distribution(INT32_MIN, INT32_MAX);
    return distribution(generator);
}

constexpr std::array s_attachment_fields {
    RecordField { "id", Absent::Required },
    RecordField { "url", Absent::Required },
};

constexpr std::array s_ref_fields {
    RecordField { "id", Absent::Required },
    RecordField { "tag", Absent::None },
};

// The position here is the case number in NotificationData::read(): "sound" is entry 10, counted
// from 0, and is stored by case 10. Inserting a field in the middle shifts the cases after it.
constexpr std::array s_data_fields {
    RecordField { "id", Absent::Default },
    RecordField { "channelId", Absent::None },
    RecordField { "title", Absent::None },
    RecordField { "body", Absent::None },
    RecordField { "schedule", Absent::None },
    RecordField { "largeBody", Absent::None },
    RecordField { "summary", Absent::None },
    RecordField { "actionTypeId", Absent::None },
    RecordField { "group", Absent::None },
    RecordField { "groupSummary", Absent::Default },
    RecordField { "sound", Absent::None },
    RecordField { "inboxLines", Absent::Default },
    RecordField { "icon", Absent::None },
    RecordField { "largeIcon", Absent::None },
    RecordField { "iconColor", Absent::None },
    RecordField { "attachments", Absent::Default },
    RecordField { "extra", Absent::Default },
    RecordField { "ongoing", Absent::Default },
    RecordField { "autoCancel", Absent::Default },
    RecordField { "silent", Absent::Default },
};

bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

nlohmann::ordered_json optional_text(std::optional<std::string> const& text)
{
    if (!text)
        return nullptr;
    return *text;
}

}

// Trims, parses, checks and serializes again, so what comes back can differ from the input: for a
// web address the host LocalHost becomes localhost, while the path keeps its case.
Result<std::string> parse_absolute_url(std::string const& text)
{
    // Leading and trailing spaces and controls are not part of a URL.
    auto begin = text.find_first_not_of(std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                                         "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ", 33));
    // The explicit length, 32 control characters plus the space, is needed because the set starts
    // with NUL; taken as a plain C string it would be empty and trim nothing.
    auto end = text.find_last_not_of(std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                                      "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ", 33));
    if (begin == std::string::npos)
        return fail(read_error("relative URL without a base"));
    std::string trimmed = text.substr(begin, end - begin + 1);
    // GLib reads c_str() up to the first NUL, so without this check the text after an inner one
    // would be dropped silently.
    if (trimmed.find('\0') != std::string::npos)
        return fail(read_error("invalid URL: contains NUL"));
    GError* error = nullptr;
    // The ENCODED flag keeps percent escapes as written, so rebuilding and serializing below does
    // not decode them.
    GUri* uri = g_uri_parse(trimmed.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), &error);
    if (!uri) {
        // Without a scheme GLib reports the text as relative; name it so.
        std::string message = g_uri_peek_scheme(trimmed.c_str()) ? fmt::format("invalid URL: {}", error->message)
                                                                  : std::string("relative URL without a base");
        g_error_free(error);
        return fail(read_error(std::move(message)));
    }
    std::string scheme = g_uri_get_scheme(uri);
    char const* host = g_uri_get_host(uri);
    // A web scheme needs a host, so https text with nothing between the slashes is refused, while
    // mailto text, which has no host, passes. The refusal itself waits until uri has been
    // released.
    bool missing_host = is_special_scheme(scheme) && (!host || !*host);
    if (is_special_scheme(scheme) && !missing_host) {
        // Hosts of web addresses compare without case; serialize them lower-case.
        char* lower = g_ascii_strdown(host, -1);
        // A GUri cannot be changed in place, so a new one is built from the old parts. Those
        // parts, host included, belong to the old object, so it is released after the build.
        GUri* normalized = g_uri_build(g_uri_get_flags(uri), g_uri_get_scheme(uri), g_uri_get_userinfo(uri), lower,
            g_uri_get_port(uri), g_uri_get_path(uri), g_uri_get_query(uri), g_uri_get_fragment(uri));
        g_free(lower);
        g_uri_unref(uri);
        uri = normalized;
    }
    char* serialized = g_uri_to_string(uri);
    std::string out = serialized;
    g_free(serialized);
    g_uri_unref(uri);
    if (missing_host)
        return fail(read_error("invalid URL: empty host"));
    return out;
}

Result<Attachment> Attachment::read(JsonValue const& value)
{
    Attachment out;
    // Position 0 is id and the other one is url. Both are required, so the callback for defaults
    // has nothing to do.
    TRY(read_record(value, RecordShape { "struct Attachment", s_attachment_fields }, [&](size_t i, JsonValue const& v) -> Result<void> {
        if (i == 0)
            out.id = TRY(read_text(v));
        else
            out.url = TRY(parse_absolute_url(TRY(read_text(v))));
        return {}; }, [](size_t) {}));
    return out;
}

nlohmann::ordered_json Attachment::to_json() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["url"] = url;
    return out;
}

Result<NotificationData> NotificationData::read(JsonValue const& value)
{
    NotificationData d;
    auto read_field = [&](size_t i, JsonValue const& v) -> Result<void> {
        switch (i) {
        case 0: d.id = TRY(read_i32(v)); break;
        case 1: d.channel_id = TRY(read_optional_text(v)); break;
        case 2: d.title = TRY(read_optional_text(v)); break;
        case 3: d.body = TRY(read_optional_text(v)); break;
        case 4: d.schedule = TRY(read_schedule(v)); break;
        case 5: d.large_body = TRY(read_optional_text(v)); break;
        case 6: d.summary = TRY(read_optional_text(v)); break;
        case 7: d.action_type_id = TRY(read_optional_text(v)); break;
        case 8: d.group = TRY(read_optional_text(v)); break;
        case 9: d.group_summary = TRY(read_bool(v)); break;
        case 10: d.sound = TRY(read_optional_text(v)); break;
        case 11: d.inbox_lines = TRY(read_text_list(v)); break;
        case 12: d.icon = TRY(read_optional_text(v)); break;
        case 13: d.large_icon = TRY(read_optional_text(v)); break;
        case 14: d.icon_color = TRY(read_optional_text(v)); break;
        case 15:
            if (v.kind() != JsonValue::Kind::Array)
                return fail(type_error(v, "a sequence"));
            // Reading stops at the first bad attachment; since d is local, the ones already
            // appended go away with it.
            for (auto const& item : v.items())
                d.attachments.push_back(TRY(Attachment::read(item)));
            break;
        case 16:
            if (v.kind() != JsonValue::Kind::Object)
                return fail(type_error(v, "a map"));
            // A map of arbitrary values: a repeated key keeps its last value.
            for (auto const& [key, member] : v.members())
                d.extra[key] = member.to_json();
            break;
        case 17: d.ongoing = TRY(read_bool(v)); break;
        case 18: d.auto_cancel = TRY(read_bool(v)); break;
        case 19: d.silent = TRY(read_bool(v)); break;
        }
        return {};
    };
    auto set_default = [&](size_t i) {
        // The id is the one default made at run time; without this a record that omits it would
        // keep 0.
        if (i == 0)
            d.id = random_id();
        // The other defaults (false, empty) are the members' initial values.
    };
    TRY(read_record(value, RecordShape { "struct NotificationData", s_data_fields }, read_field, set_default));
    return d;
}

Result<ActiveNotificationRef> ActiveNotificationRef::read(JsonValue const& value)
{
    ActiveNotificationRef out;
    TRY(read_record(value, RecordShape { "struct ActiveNotificationRef", s_ref_fields }, [&](size_t i, JsonValue const& v) -> Result<void> {
        if (i == 0)
            out.id = TRY(read_i32(v));
        else
            out.tag = TRY(read_optional_text(v));
        return {}; }, [](size_t) {}));
    return out;
}

Result<std::vector<ActiveNotificationRef>> ActiveNotificationRef::read_list(JsonValue const& value)
{
    if (value.kind() != JsonValue::Kind::Array)
        return fail(type_error(value, "a sequence"));
    std::vector<ActiveNotificationRef> out;
    // An empty array gives an empty list, and the first bad reference fails the whole call.
    for (auto const& item : value.items())
        out.push_back(TRY(read(item)));
    return out;
}

Result<nlohmann::ordered_json> ActiveNotification::to_json() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["tag"] = optional_text(tag);
    out["title"] = optional_text(title);
    out["body"] = optional_text(body);
    out["group"] = optional_text(group);
    out["groupSummary"] = group_summary;
    auto data_json = nlohmann::ordered_json::object();
    for (auto const& [key, text] : data)
        data_json[key] = text;
    out["data"] = std::move(data_json);
    auto extra_json = nlohmann::ordered_json::object();
    // The stored value is a nlohmann::json, a different type from ordered_json, so it crosses over
    // as text. Its nested keys come out sorted, as the source type holds them.
    for (auto const& [key, value] : extra)
        extra_json[key] = nlohmann::ordered_json::parse(value.dump());
    out["extra"] = std::move(extra_json);
    auto attachments_json = nlohmann::ordered_json::array();
    for (auto const& attachment : attachments)
        attachments_json.push_back(attachment.to_json());
    out["attachments"] = std::move(attachments_json);
    out["actionTypeId"] = optional_text(action_type_id);
    // The schedule is the one field here whose conversion reports failure through a Result, so an
    // error in it discards the whole object.
    out["schedule"] = TRY(schedule_to_json(schedule));
    out["sound"] = optional_text(sound);
    return out;
}

Result<nlohmann::ordered_json> ActiveNotification::list_to_json(std::vector<ActiveNotification> const& list)
{
    auto out = nlohmann::ordered_json::array();
    for (auto const& active : list)
        out.push_back(TRY(active.to_json()));
    return out;
}

}
