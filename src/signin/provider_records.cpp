/*
 * Reads and writes the JSON records of a browser sign-in and formats the birthday sent with a
 * registration. The "/config" decoders accept each record either as an object or as an array with
 * the fields in order, and the first fault ends the decoding with its text. The request bodies are
 * built from values the caller has already prepared, including the birthday from format_birthday.
 * The remaining functions recognise the service's account-required answer and shape what the page
 * receives.
 */
#include "src/signin/provider_records.h"

#include "tovix-api/src/json/strict_json.h"

#include <cstdio>

namespace tovix::signin {

namespace {

using Json = nlohmann::json;

Result<bool, std::string> read_bool(Json const& value, char const* what)
{
    // There is no conversion: 0, 1, "true" and null are all refused.
    if (!value.is_boolean())
        return fail(std::string("invalid type: ") + api::json_type_name(value) + ", expected a boolean for " + what);
    return value.get<bool>();
}

Result<SignInProviders, std::string> decode_providers(Json const& value)
{
    SignInProviders providers;
    // The array form is positional, google before apple: [true] sets google and leaves apple at
    // its default, and [] leaves both.
    if (value.is_array()) {
        if (value.size() > 2)
            return fail(std::string("invalid length 3, expected struct SignInProviders with 2 elements"));
        if (value.size() > 0)
            providers.google = TRY(read_bool(value[0], "google"));
        if (value.size() > 1)
            providers.apple = TRY(read_bool(value[1], "apple"));
        return providers;
    }
    auto reader = TRY(api::RecordReader::open(value, "struct SignInProviders"));
    providers.google = TRY(reader.bool_or("google", false));
    providers.apple = TRY(reader.bool_or("apple", false));
    return providers;
}

Result<std::string, std::string> decode_registration(Json const& value)
{
    if (value.is_array()) {
        if (value.size() != 1)
            return fail(std::string("invalid length, expected struct RegistrationConfig with 1 element"));
        if (!value[0].is_string())
            return fail(std::string("invalid type: ") + api::json_type_name(value[0]) + ", expected a string");
        return value[0].get<std::string>();
    }
    auto reader = TRY(api::RecordReader::open(value, "struct RegistrationConfig"));
    // The mode is taken as any string; its value is not checked here.
    return reader.required_string("mode");
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date `days` after 1970-01-01, for any day count a
// birthday can hold (the usual era-based conversion).
CivilDate civil_from_days(std::int64_t days)
{
    // Moves the count to start at 0000-03-01, so that a leap day falls at the end of its counted
    // year. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of
    // the year, month index 10, which gives 1970-01-01.
    days += 719468;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative counts are
    // lowered first to round down: -1 gives era -1 and day_of_era 146096, which keeps day_of_era
    // from going negative.
    std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    std::int64_t const day_of_era = days - era * 146097;
    std::int64_t const year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    std::int64_t const day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0, and each run of five takes 153 days. Indexes 10 and 11 are
    // January and February, which belong to the next calendar year, hence the 1 added to the year
    // below.
    std::int64_t const month_index = (5 * day_of_year + 2) / 153;
    unsigned const day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
    unsigned const month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
    std::int64_t const year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return { year, month, day };
}

}

Result<PublicConfig, std::string> decode_public_config(std::string_view text)
{
    auto value = TRY(api::parse_strict_json(text));
    PublicConfig config;
    if (value.is_array()) {
        if (value.empty() || value.size() > 2)
            return fail(std::string("invalid length, expected struct PublicConfig with 2 elements"));
        config.registration_mode = TRY(decode_registration(value[0]));
        // The second element may be missing or null; config.sign_in then keeps its default.
        if (value.size() > 1 && !value[1].is_null())
            config.sign_in = TRY(decode_providers(value[1]));
        return config;
    }
    auto reader = TRY(api::RecordReader::open(value, "struct PublicConfig"));
    auto registration = TRY(reader.optional_value("registration"));
    if (!registration)
        return fail(std::string("missing field `registration`"));
    config.registration_mode = TRY(decode_registration(*registration));
    if (auto sign_in = TRY(reader.optional_value("signIn")))
        config.sign_in = TRY(decode_providers(*sign_in));
    return config;
}

Result<std::string, AppError> format_birthday(std::int64_t milliseconds)
{
    auto invalid = [] { return AppError::api({ .status = 400, .code = "validation_failed", .message = "Invalid birthday" }); };
    constexpr std::int64_t half_day = 43'200'000;
    constexpr std::int64_t day = 86'400'000;
    // Adding half a day to a larger value would overflow, which is undefined for signed integers.
    // Only the upper end needs the check, as the addend is positive.
    if (milliseconds > INT64_MAX - half_day)
        return fail(invalid());
    // Rounds to the nearest UTC midnight, so a local midnight some hours off still gives its own
    // date: -3600000, which is 23:00 on 1969-12-31, becomes 1970-01-01.
    std::int64_t const shifted = milliseconds + half_day;
    std::int64_t days = shifted / day;
    // Turns truncation into rounding down: -43200001 shifts to -1, whose quotient is 0, and must
    // give day -1, 1969-12-31.
    if (shifted % day < 0)
        --days;
    auto const date = civil_from_days(days);
    if (date.year < -262143 || date.year > 262142)
        return fail(invalid());
    // The sign counts toward the width of 5, so year -5 is written "-0005"; year 12345 becomes
    // "+12345". The year check above keeps the text well within the buffer.
    char text[40];
    // Four digits for the years 0 to 9999; others carry their sign.
    char const* pattern = date.year < 0 ? "%05lld-%02u-%02u" : date.year > 9999 ? "+%lld-%02u-%02u" : "%04lld-%02u-%02u";
    std::snprintf(text, sizeof text, pattern, static_cast<long long>(date.year), date.month, date.day);
    return std::string(text);
}

std::string provider_code_body(std::string_view code, std::string_view verifier)
{
    Json body = Json::object();
    body["code"] = code;
    body["verifier"] = verifier;
    // Writes compact JSON. With the replace handler, invalid UTF-8 in the code becomes U+FFFD; the
    // default handler would throw.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string provider_register_body(ProviderRegistration const& registration)
{
    Json body = Json::object();
    body["birthday"] = registration.birthday;
    body["code"] = registration.code;
    // An absent optional is left out of the body, not sent as null.
    if (registration.invite_code)
        body["inviteCode"] = *registration.invite_code;
    body["marketingOptIn"] = false;
    if (registration.push_token)
        body["pushToken"] = *registration.push_token;
    body["verifier"] = registration.verifier;
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> account_required_email(std::uint16_t status, std::string_view body)
{
    if (status != 404)
        return std::nullopt;
    // Parses without exceptions: malformed text gives a discarded value, and the answer then
    // counts as an ordinary 404.
    auto value = Json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    auto code = value.find("code");
    if (code == value.end() || !code->is_string() || code->get<std::string>() != "account_required")
        return std::nullopt;
    auto email = value.find("email");
    // A missing or non-string email gives an empty string, not none, because none would tell the
    // caller that no account is required.
    return email != value.end() && email->is_string() ? email->get<std::string>() : std::string {};
}

nlohmann::ordered_json signed_in_answer(nlohmann::ordered_json const& login_result)
{
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["status"] = "signedIn";
    // Ordered JSON keeps insertion order, so "status" comes first and the login members follow in
    // their own order.
    for (auto const& [key, value] : login_result.items())
        answer[key] = value;
    return answer;
}

nlohmann::ordered_json account_required_answer(std::string const& email)
{
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["status"] = "accountRequired";
    answer["email"] = email;
    return answer;
}

}
