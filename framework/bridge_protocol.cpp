#include "framework/bridge_protocol.h"

#include <array>
#include <cerrno>
#include <sys/random.h>

namespace tovix::framework {

namespace {

constexpr std::uint64_t s_max_safe_integer = (std::uint64_t(1) << 53) - 1;
constexpr char s_base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string dump(Json const& value)
{
    // Invalid UTF-8 in a text becomes U+FFFD instead of failing the answer.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}

Result<CallMessage> parse_call_message(std::string_view text)
{
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return fail(Error::invalid_argument("not a JSON object"));
    auto key = parsed.find("key");
    auto id = parsed.find("id");
    auto cmd = parsed.find("cmd");
    if (key == parsed.end() || !key->is_string())
        return fail(Error::invalid_argument("no key"));
    if (id == parsed.end() || !id->is_number_integer() || (id->is_number_unsigned() ? false : id->get<std::int64_t>() < 1))
        return fail(Error::invalid_argument("no id"));
    std::uint64_t const id_value = id->get<std::uint64_t>();
    if (id_value < 1 || id_value > s_max_safe_integer)
        return fail(Error::invalid_argument("id out of range"));
    if (cmd == parsed.end() || !cmd->is_string())
        return fail(Error::invalid_argument("no cmd"));

    CallMessage call;
    call.key = key->get<std::string>();
    call.id = id_value;
    call.cmd = cmd->get<std::string>();
    auto args = parsed.find("args");
    auto bytes = parsed.find("bytes");
    if (bytes != parsed.end()) {
        std::optional<Bytes> decoded;
        if (bytes->is_string())
            decoded = base64_decode(bytes->get_ref<std::string const&>());
        if (!decoded || args != parsed.end())
            call.body_error = invalid_bytes_error(call.cmd);
        else
            call.body = std::move(*decoded);
    } else if (args != parsed.end()) {
        if (args->is_object())
            call.body = std::move(*args);
        else
            call.body_error = invalid_args_error(call.cmd);
    }
    return call;
}

std::string receive_script(Json const& message)
{
    return "window.__TOVIX_BRIDGE__ && window.__TOVIX_BRIDGE__.receive(" + dump(message) + ")";
}

std::string receive_script(OrderedJson const& message)
{
    return "window.__TOVIX_BRIDGE__ && window.__TOVIX_BRIDGE__.receive(" + message.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + ")";
}

OrderedJson ordered_ok_message(std::uint64_t id, OrderedJson value)
{
    OrderedJson message = OrderedJson::object();
    message["kind"] = "ok";
    message["id"] = id;
    message["value"] = std::move(value);
    return message;
}

Json ok_message(std::uint64_t id, Json value)
{
    return { { "kind", "ok" }, { "id", id }, { "value", std::move(value) } };
}

Json error_message(std::uint64_t id, Json error)
{
    return { { "kind", "error" }, { "id", id }, { "error", std::move(error) } };
}

Json inline_bytes_message(std::uint64_t id, Bytes const& bytes)
{
    return { { "kind", "bytes" }, { "id", id }, { "base64", base64_encode(bytes) } };
}

Json pickup_bytes_message(std::uint64_t id, std::string const& url)
{
    return { { "kind", "bytes" }, { "id", id }, { "url", url } };
}

Json channel_message(std::uint64_t channel, std::uint64_t index, Json message)
{
    return { { "kind", "channel" }, { "channel", channel }, { "index", index }, { "message", std::move(message) } };
}

OrderedJson ordered_event_message(std::string const& event, OrderedJson payload)
{
    OrderedJson message = OrderedJson::object();
    message["kind"] = "event";
    message["event"] = event;
    message["payload"] = std::move(payload);
    return message;
}

Json event_message(std::string const& event, Json payload)
{
    return { { "kind", "event" }, { "event", event }, { "payload", std::move(payload) } };
}

std::string dropped_error(std::string_view cmd) { return "Command " + std::string(cmd) + " was dropped without an answer"; }
std::string not_found_error(std::string_view cmd) { return "Command " + std::string(cmd) + " not found"; }
std::string not_allowed_error(std::string_view cmd) { return "Command " + std::string(cmd) + " not allowed by ACL"; }
std::string invalid_args_error(std::string_view cmd) { return "invalid args for command " + std::string(cmd) + ": expected an object"; }
std::string invalid_bytes_error(std::string_view cmd) { return "invalid args for command " + std::string(cmd) + ": expected base64 bytes"; }

std::string random_key()
{
    std::array<std::uint8_t, 16> random {};
    std::size_t filled = 0;
    while (filled < random.size()) {
        ssize_t const got = getrandom(random.data() + filled, random.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // No random source means no safe key; nothing may run without one.
            std::perror("getrandom");
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    constexpr char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(32);
    for (auto byte : random) {
        key.push_back(digits[byte >> 4]);
        key.push_back(digits[byte & 15]);
    }
    return key;
}

std::string transport_script(std::string_view key)
{
    // The key lives only in this closure; JSON.stringify is captured before
    // any page script runs.
    std::string script = "(function () {\n"
                         "  var key = \"";
    script += key;
    script += "\";\n"
              "  var stringify = JSON.stringify;\n"
              "  var ipc = window.ipc;\n"
              "  Object.defineProperty(window, '__TOVIX_IPC__', { value: Object.freeze({\n"
              "    post: function (message) {\n"
              "      var body = stringify(message);\n"
              "      if (typeof body !== 'string' || body.charAt(0) !== '{') throw new TypeError('the bridge sends objects only');\n"
              "      ipc.postMessage('{\"key\":\"' + key + '\"' + (body === '{}' ? '}' : ',' + body.slice(1)));\n"
              "    }\n"
              "  }) });\n"
              "})();";
    return script;
}

std::string base64_encode(std::span<std::uint8_t const> bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(s_base64_alphabet[(v >> 18) & 63]);
        out.push_back(s_base64_alphabet[(v >> 12) & 63]);
        out.push_back(s_base64_alphabet[(v >> 6) & 63]);
        out.push_back(s_base64_alphabet[v & 63]);
    }
    std::size_t const rest = bytes.size() - i;
    if (rest) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (rest == 2)
            v |= std::uint32_t(bytes[i + 1]) << 8;
        out.push_back(s_base64_alphabet[(v >> 18) & 63]);
        out.push_back(s_base64_alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? s_base64_alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    static auto const table = [] {
        std::array<std::int8_t, 256> t {};
        t.fill(-1);
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(s_base64_alphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool const last = i + 4 == text.size();
        int const pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (pad == 1 && text[i + 2] == '=')
            return std::nullopt;
        std::uint32_t v = 0;
        for (int j = 0; j < 4 - pad; ++j) {
            std::int8_t const d = table[static_cast<unsigned char>(text[i + j])];
            if (d < 0)
                return std::nullopt;
            v |= std::uint32_t(d) << (18 - 6 * j);
        }
        // Bits below the last full byte must be zero (canonical form).
        if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff)))
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2)
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1)
            out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

bool is_plugin_command(std::string_view cmd)
{
    return cmd.starts_with("plugin:");
}

std::optional<PluginCommand> split_plugin_command(std::string_view cmd)
{
    if (!is_plugin_command(cmd))
        return std::nullopt;
    cmd.remove_prefix(7);
    auto const bar = cmd.find('|');
    if (bar == std::string_view::npos)
        return std::nullopt;
    return PluginCommand { cmd.substr(0, bar), cmd.substr(bar + 1) };
}

}
