#pragma once

// Reading a command's arguments the way every command does: by key, with the
// bridge's exact error texts, which the page shows and matches on.

#include "runtime/result.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unwraps an argument read from CommandArgs, or returns its refusal text as
// the command's JSON error from the enclosing function.
#define TRY_COMMAND_ARG(expression)                                            \
    __extension__({                                                            \
        auto _command_arg = (expression);                                      \
        if (!_command_arg)                                                     \
            return fail(::tovix::CommandJson(std::move(_command_arg).error())); \
        std::move(_command_arg).value();                                       \
    })

namespace tovix {

class CommandArgs {
public:
    // Keyed arguments: a JSON object (anything else reads as if empty, and
    // is kept as the body for the commands that take a whole value).
    CommandArgs(std::string command, nlohmann::json object);
    // A raw body, for the commands that take the page's bytes as they are.
    CommandArgs(std::string command, std::vector<uint8_t> body);

    std::string const& command() const { return m_command; }
    bool is_raw_body() const { return m_raw.has_value(); }
    std::vector<uint8_t> const& raw_body() const { return *m_raw; }
    // The JSON body when it was no object (an array of byte values, say).
    nlohmann::json const& json_body() const { return m_body; }

    // A required argument: a missing key fails with the missing-key text; a
    // null one is a value of the wrong type, reported like any other.
    template<typename T>
    [[nodiscard]] Result<T, std::string> required(std::string_view key) const
    {
        auto value = TRY(lookup(key));
        if (!value)
            return fail(invalid_args(key, "command " + m_command + " missing required key " + std::string(key)));
        return convert<T>(key, *value);
    }

    // An optional argument: missing or null means absent.
    template<typename T>
    [[nodiscard]] Result<std::optional<T>, std::string> optional(std::string_view key) const
    {
        auto value = TRY(lookup(key));
        if (!value || value->is_null())
            return std::optional<T> {};
        return std::optional<T>(TRY(convert<T>(key, *value)));
    }

    // "invalid args `{key}` for command `{command}`: {reason}"
    std::string invalid_args(std::string_view key, std::string_view reason) const;

private:
    Result<nlohmann::json const*, std::string> lookup(std::string_view key) const;

    template<typename T>
    Result<T, std::string> convert(std::string_view key, nlohmann::json const& value) const
    {
        auto mismatch = type_mismatch<T>(value);
        if (mismatch)
            return fail(invalid_args(key, *mismatch));
        if constexpr (std::is_same_v<T, nlohmann::json>)
            return value;
        else
            return value.get<T>();
    }

    template<typename T>
    static std::optional<std::string> type_mismatch(nlohmann::json const& value);

    std::string m_command;
    nlohmann::json m_object;
    nlohmann::json m_body;
    std::optional<std::vector<uint8_t>> m_raw;
};

std::string describe_json_type(nlohmann::json const& value);

template<typename T>
std::optional<std::string> CommandArgs::type_mismatch(nlohmann::json const& value)
{
    auto expected = [&](char const* what) -> std::optional<std::string> {
        return "invalid type: " + describe_json_type(value) + ", expected " + what;
    };
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value.is_string() ? std::nullopt : expected("a string");
    } else if constexpr (std::is_same_v<T, bool>) {
        return value.is_boolean() ? std::nullopt : expected("a boolean");
    } else if constexpr (std::is_floating_point_v<T>) {
        return value.is_number() ? std::nullopt : expected("a number");
    } else if constexpr (std::is_integral_v<T>) {
        if (value.is_number_unsigned()) {
            if (value.get<uint64_t>() > uint64_t(std::numeric_limits<T>::max()))
                return "invalid value: integer `" + value.dump() + "`, expected a smaller integer";
            return std::nullopt;
        }
        if (value.is_number_integer()) {
            auto v = value.get<int64_t>();
            if (v < int64_t(std::numeric_limits<T>::min()) || (v > 0 && uint64_t(v) > uint64_t(std::numeric_limits<T>::max())))
                return "invalid value: integer `" + value.dump() + "`, expected an integer in range";
            return std::nullopt;
        }
        return expected("an integer");
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (!value.is_array())
            return expected("a sequence");
        for (auto const& item : value) {
            if (!item.is_string())
                return "invalid type: " + describe_json_type(item) + ", expected a string";
        }
        return std::nullopt;
    } else {
        static_assert(sizeof(T) == 0, "no argument reader for this type");
    }
}

}
