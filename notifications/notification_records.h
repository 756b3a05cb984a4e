#pragma once

// The records the page exchanges with the notification plugin. Only title,
// body, icon and sound reach the desktop; every other field is still read and
// checked, so a page gets the same acceptance or refusal on every platform.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "notifications/record_reader.h"
#include "notifications/schedule.h"
#include "runtime/result.h"

namespace tovix::notifications {

struct Attachment {
    std::string id;
    std::string url; // absolute, in serialized form

    [[nodiscard]] static Result<Attachment> read(JsonValue const&);
    nlohmann::ordered_json to_json() const;
    bool operator==(Attachment const&) const = default;
};

struct NotificationData {
    int32_t id { 0 };
    std::optional<std::string> channel_id;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<Schedule> schedule;
    std::optional<std::string> large_body;
    std::optional<std::string> summary;
    std::optional<std::string> action_type_id;
    std::optional<std::string> group;
    bool group_summary { false };
    std::optional<std::string> sound;
    std::vector<std::string> inbox_lines;
    std::optional<std::string> icon;
    std::optional<std::string> large_icon;
    std::optional<std::string> icon_color;
    std::vector<Attachment> attachments;
    std::map<std::string, nlohmann::json> extra;
    bool ongoing { false };
    bool auto_cancel { false };
    bool silent { false };

    // A missing id takes a fresh random value over the whole i32 range.
    [[nodiscard]] static Result<NotificationData> read(JsonValue const&);
};

struct ActiveNotificationRef {
    int32_t id { 0 };
    std::optional<std::string> tag;

    [[nodiscard]] static Result<ActiveNotificationRef> read(JsonValue const&);
    // The argument of remove_active: an array of references.
    [[nodiscard]] static Result<std::vector<ActiveNotificationRef>> read_list(JsonValue const&);
};

struct ActiveNotification {
    int32_t id { 0 };
    std::optional<std::string> tag;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> group;
    bool group_summary { false };
    std::map<std::string, std::string> data;
    std::map<std::string, nlohmann::json> extra;
    std::vector<Attachment> attachments;
    std::optional<std::string> action_type_id;
    std::optional<Schedule> schedule;
    std::optional<std::string> sound;

    // Every key always present, empty optionals as null.
    [[nodiscard]] Result<nlohmann::ordered_json> to_json() const;
    [[nodiscard]] static Result<nlohmann::ordered_json> list_to_json(std::vector<ActiveNotification> const&);
};

// Checks that `text` is an absolute URL and gives its serialized form.
[[nodiscard]] Result<std::string> parse_absolute_url(std::string const& text);

}
