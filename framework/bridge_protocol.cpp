/*
 * Turns the text a page posts into a CallMessage, and builds the JSON and JavaScript that travel
 * back. A call leaves the page through post() of the transport script, which puts the key in
 * front, and parse_call_message checks it. Replies are made by the message builders and wrapped by
 * receive_script into one expression to evaluate. Call ids come from two separate ranges, and the
 * receiving script uses the range to pick who gets an answer. The transport script has to run
 * before the internals script, which defines nothing when it finds no __TOVIX_IPC__.
 */
#include "framework/bridge_protocol.h"

#include "runtime/base64.h"
#include "runtime/json_surrogates.h"

#include <array>
#include <cerrno>
#include <sys/random.h>

namespace tovix::framework {

namespace {

// This is 9007199254740991, the end of the range in which a JavaScript number holds each integer
// exactly. A larger id could come back rounded and match another call.
constexpr std::uint64_t s_max_safe_integer = (std::uint64_t(1) << 53) - 1;

std::string dump(Json const& value)
{
    // Invalid UTF-8 in a text becomes U+FFFD instead of failing the answer.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Deeper messages are refused: answers and plugins write JSON recursively.
// The same limit as the program's strict readers; the message itself is level 1.
constexpr int s_max_levels = 128;

}

// Faults come in two grades. Without a readable key, id and cmd nobody can be answered, so the
// result is a failure. Once those three are read, a fault in the arguments goes into body_error
// and the call still succeeds. The key is only read here, not compared with anything.
Result<CallMessage> parse_call_message(std::string_view text)
{
    // A JavaScript string may hold half of a surrogate pair, and the JSON parser refuses its
    // escape. The repaired text must outlive the parse below, which reads it through a view.
    auto repaired = replace_lone_surrogates(text);
    // Values beyond the limit are left out while reading (the reader itself
    // does not recurse); the call is then answered with an error.
    bool too_deep = false;
    Json::parser_callback_t const limit_depth = [&too_deep](int depth, Json::parse_event_t event, Json&) {
        // The parser counts depth from 0, so depth 127 is level 128 and still kept, while depth
        // 128 is level 129 and refused.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) && depth >= s_max_levels) {
            too_deep = true;
            return false;
        }
        return true;
    };
    // The last argument turns exceptions off: a syntax error yields a discarded value, tested
    // next.
    Json parsed = Json::parse(repaired ? std::string_view(*repaired) : text, limit_depth, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return fail(Error::invalid_argument("not a JSON object"));
    auto key = parsed.find("key");
    auto id = parsed.find("id");
    auto cmd = parsed.find("cmd");
    if (key == parsed.end() || !key->is_string())
        return fail(Error::invalid_argument("no key"));
    // A number written as 1.0 is read as floating point and refused. The parser stores
    // non-negative integers as unsigned, so the signed test is there for negative ones.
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
    // This comes before the arguments are looked at, because parts of them may have been left out.
    // The body keeps its default empty object.
    if (too_deep) {
        call.body_error = too_deep_error(call.cmd);
        return call;
    }
    auto args = parsed.find("args");
    auto bytes = parsed.find("bytes");
    // A call carries either args or bytes; both together are an error, even when the base64 is
    // good. With neither, the body stays an empty object.
    if (bytes != parsed.end()) {
        std::optional<Bytes> decoded;
        if (bytes->is_string())
            decoded = base64_decode(bytes->get_ref<std::string const&>(), Base64Form::Canonical);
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

namespace {

// The answers to the framework's own calls (ids from 2^52) go to its
// receiver, which exists from document start; the rest to the page's bridge
// core once it has loaded.
std::string receive_call(std::string const& message)
{
    // The message is spliced in as a JavaScript expression, so it must be finished JSON text. The
    // first receiver returns false for ids below 2^52 and for messages without a numeric id, such
    // as events and channel messages, and these go on to the bridge core. If the core is not there
    // yet, they are lost.
    return "(function (m) { var i = window.__TOVIX_INTERNALS__, b = window.__TOVIX_BRIDGE__;"
           " if (!(i && i.receive(m)) && b) b.receive(m); })("
        + message + ")";
}

}

std::string receive_script(Json const& message)
{
    return receive_call(dump(message));
}

std::string receive_script(OrderedJson const& message)
{
    return receive_call(message.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// Members are added one at a time because this JSON type keeps insertion order. Passing the value
// through plain Json would sort its keys.
OrderedJson ordered_ok_message(std::uint64_t id, OrderedJson value)
{
    OrderedJson message = OrderedJson::object();
    message["kind"] = "ok";
    message["id"] = id;
    message["value"] = std::move(value);
    return message;
}

// The braces become an object, not an array, because each inner list is a pair that starts with a
// string. The other plain Json builders rely on this too.
Json ok_message(std::uint64_t id, Json value)
{
    return { { "kind", "ok" }, { "id", id }, { "value", std::move(value) } };
}

Json error_message(std::uint64_t id, Json error)
{
    return { { "kind", "error" }, { "id", id }, { "error", std::move(error) } };
}

// Shares the kind "bytes" with the pickup form. The receiver tells them apart by whether base64 is
// a string, so a message should carry just one of base64 and url.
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
std::string not_allowed_error(std::string_view cmd) { return "Command " + std::string(cmd) + " not allowed by ACL"; }
std::string invalid_args_error(std::string_view cmd) { return "invalid args for command " + std::string(cmd) + ": expected an object"; }
std::string too_deep_error(std::string_view cmd) { return "invalid args for command " + std::string(cmd) + ": nested deeper than " + std::to_string(s_max_levels) + " levels"; }
std::string invalid_bytes_error(std::string_view cmd) { return "invalid args for command " + std::string(cmd) + ": expected base64 bytes"; }

std::string random_key()
{
    std::array<std::uint8_t, 16> random {};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until all 16 are filled.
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
        // The high four bits go first: the byte 0x3a gives "3" and then "a". Sixteen bytes make 32
        // characters.
        key.push_back(digits[byte >> 4]);
        key.push_back(digits[byte & 15]);
    }
    return key;
}

std::string transport_script(std::string_view key)
{
    // The key lives only in this closure. Everything post() calls is taken
    // here, before any page script runs: the handler's postMessage sits on a
    // prototype the page could patch to see the text, key included. The key
    // is only ever joined to text, never handed to page-reachable code.
    std::string script = "(function () {\n"
                         "  var key = \"";
    // The key goes unescaped into a JavaScript string and later into JSON text. The hexadecimal
    // digits of random_key fit both; a key with a quote or backslash would break the script.
    script += key;
    // post() cuts the opening brace off the text and puts the key in its place: {"id":1,"cmd":"x"}
    // becomes {"key":"K","id":1,"cmd":"x"}. An empty object is handled apart, since a comma before
    // the closing brace is not valid JSON.
    script += "\";\n"
              "  var stringify = JSON.stringify;\n"
              "  var apply = Reflect.apply;\n"
              "  var slice = String.prototype.slice;\n"
              "  var handler = window.webkit.messageHandlers.ipc;\n"
              "  var send = handler.postMessage;\n"
              "  Object.defineProperty(window, '__TOVIX_IPC__', { value: Object.freeze({\n"
              "    post: function (message) {\n"
              "      var body = stringify(message);\n"
              "      if (typeof body !== 'string' || body[0] !== '{') throw new TypeError('the bridge sends objects only');\n"
              "      apply(send, handler, ['{\"key\":\"' + key + '\"' + (body === '{}' ? '}' : ',' + apply(slice, body, [1]))]);\n"
              "    }\n"
              "  }) });\n"
              "})();";
    return script;
}

// Numbering starts at 2^52, which parse_call_message still accepts as it is below the limit of
// 2^53 - 1. An entry leaves the pending map before its promise settles, so a second answer with
// that id is swallowed: receive still returns true, and the core does not see it. If post()
// throws, the entry is removed and the promise rejects. Bytes arrive as a Uint8Array whether they
// were inline or fetched.
std::string internals_script()
{
    // Plugin scripts run at document start, before the page's bridge core
    // has loaded, and must be able to call commands then: this small
    // caller numbers its calls apart from the core's (which count from 1).
    return "(function () {\n"
           "  var ipc = window.__TOVIX_IPC__;\n"
           "  if (!ipc) return;\n"
           "  var post = ipc.post, PromiseType = Promise, pending = new Map(), first = 4503599627370496, next = first;\n"
           "  var decode = atob, fetchUrl = fetch;\n"
           "  function receive(m) {\n"
           "    if (!m || typeof m.id !== 'number' || m.id < first) return false;\n"
           "    var call = pending.get(m.id);\n"
           "    if (!call) return true;\n"
           "    pending.delete(m.id);\n"
           "    if (m.kind === 'ok') call.resolve(m.value);\n"
           "    else if (m.kind === 'error') call.reject(m.error);\n"
           "    else if (m.kind === 'bytes' && typeof m.base64 === 'string') call.resolve(Uint8Array.from(decode(m.base64), function (c) { return c.charCodeAt(0); }));\n"
           "    else if (m.kind === 'bytes') fetchUrl(m.url).then(function (r) { return r.arrayBuffer(); }).then(function (b) { call.resolve(new Uint8Array(b)); }, function () { call.reject('Command ' + call.cmd + ' answer could not be fetched'); });\n"
           "    return true;\n"
           "  }\n"
           "  function invoke(cmd, args) {\n"
           "    return new PromiseType(function (resolve, reject) {\n"
           "      var id = next++;\n"
           "      pending.set(id, { cmd: cmd, resolve: resolve, reject: reject });\n"
           "      try { post({ id: id, cmd: cmd, args: args || {} }); } catch (error) { pending.delete(id); reject(error); }\n"
           "    });\n"
           "  }\n"
           "  Object.defineProperty(window, '__TOVIX_INTERNALS__', { value: Object.freeze({ invoke: invoke, receive: receive }) });\n"
           "})();";
}

bool is_plugin_command(std::string_view cmd)
{
    return cmd.starts_with("plugin:");
}

// The first bar splits, so "plugin:a|b|c" gives "a" and "b|c". Either part may be empty, as in
// "plugin:|x". Both views point into the caller's text, which must outlive them.
std::optional<PluginCommand> split_plugin_command(std::string_view cmd)
{
    if (!is_plugin_command(cmd))
        return std::nullopt;
    // Seven is the length of "plugin:", already checked above.
    cmd.remove_prefix(7);
    auto const bar = cmd.find('|');
    if (bar == std::string_view::npos)
        return std::nullopt;
    return PluginCommand { cmd.substr(0, bar), cmd.substr(bar + 1) };
}

}
