/*
 * Sorts a command's payload into a keyed object, another JSON body or raw bytes, and words the
 * errors for reading it. The header's required() and optional() both go through lookup(), and
 * their failure texts are built by invalid_args() and describe_json_type().
 */
#include "src/lib/command_args.h"

namespace tovix {

CommandArgs::CommandArgs(std::string command, nlohmann::json object)
    : m_command(std::move(command))
    , m_object(nlohmann::json::object())
{
    if (object.is_object())
        m_object = std::move(object);
    else
        m_body = std::move(object);
}

CommandArgs::CommandArgs(std::string command, std::vector<uint8_t> body)
    : m_command(std::move(command))
    , m_object(nlohmann::json::object())
    , m_raw(std::move(body))
{
}

std::string CommandArgs::invalid_args(std::string_view key, std::string_view reason) const
{
    return "invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + std::string(reason);
}

Result<nlohmann::json const*, std::string> CommandArgs::lookup(std::string_view key) const
{
    // Bytes are an error, not a missing key, so optional() fails on them too instead of giving an
    // absent value.
    if (m_raw)
        return fail(invalid_args(key, "command " + m_command + " expected a value for key " + std::string(key) + " but the IPC call used a bytes payload"));
    auto it = m_object.find(key);
    if (it == m_object.end())
        return static_cast<nlohmann::json const*>(nullptr);
    // Points into m_object, so it is valid only while this object lives unchanged. A JSON null
    // gives a non-null pointer here, which lets callers tell it from a missing key.
    return &*it;
}

std::string describe_json_type(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    // dump() already adds double quotes and escapes, so no backticks are put around it.
    case nlohmann::json::value_t::string:
        return "string " + value.dump();
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

}
