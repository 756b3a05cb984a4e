/*
 * Carries a failure as a kind to branch on plus a finished message to show, and pairs it with a
 * success type through the result alias at the end. Values come from the static factories, which
 * fix the kind and build the text.
 */
#pragma once

#include "runtime/result.h"

#include <glib.h>
#include <string>

namespace tovix::webview {

// The one error of the webview layer; each kind has its fixed text.
class WebviewError {
public:
    enum class Kind {
        InitScriptError,
        DuplicateCustomProtocol,
        ContextDuplicateCustomProtocol,
        MissingManager,
        GlibError,
    };

    static WebviewError init_script() { return { Kind::InitScriptError, "Failed to initialize the script" }; }
    static WebviewError duplicate_custom_protocol(std::string const& name)
    {
        return { Kind::DuplicateCustomProtocol, "Duplicate custom protocol '" + name + "' registered on the WebViewBuilder" };
    }
    static WebviewError context_duplicate_custom_protocol(std::string const& name)
    {
        return { Kind::ContextDuplicateCustomProtocol, "Duplicate custom protocol '" + name + "' registered on the same web context on Linux" };
    }
    static WebviewError missing_manager() { return { Kind::MissingManager, "Fail to fetch security manager" }; }
    // Takes ownership of `error`.
    static WebviewError from_glib(GError* error)
    {
        // The text is copied before the free below, since the GError owns its message; a null
        // error or null message gets the fallback.
        std::string message = error && error->message ? error->message : "unknown GLib error";
        if (error)
            g_error_free(error);
        return { Kind::GlibError, std::move(message) };
    }

    // A failure of the same kind found before any GLib call could report it.
    static WebviewError glib_message(std::string message) { return { Kind::GlibError, std::move(message) }; }

    Kind kind() const { return m_kind; }
    std::string const& message() const { return m_message; }

private:
    // Private, so a caller can't pair a kind with unrelated text except through the free-text
    // GlibError factory.
    WebviewError(Kind kind, std::string message)
        : m_kind(kind)
        , m_message(std::move(message))
    {
    }

    Kind m_kind;
    std::string m_message;
};

// The void default lets an operation with nothing to return be written WebviewResult<>.
template<typename T = void>
using WebviewResult = tovix::Result<T, WebviewError>;

}
