/*
 * Answers the page's questions straight from WindowState and turns focus reports into events,
 * leaving out repeats.
 */
#include "plugins/window/window_plugin.h"

namespace tovix::plugins {

void WindowFocus::set_focused(bool focused)
{
    // m_focused starts empty, so the first report is sent even when it is false.
    if (m_focused == focused)
        return;
    m_focused = focused;
    m_sink.emit(window_focus_event, Json { { "focused", focused } });
}

CommandResult WindowPlugin::handle(Call const& call)
{
    if (call.command == "is_focused")
        return Answer(Json(m_window.is_focused()));
    if (call.command == "is_visible")
        return Answer(Json(m_window.is_visible()));
    if (call.command == "title")
        return Answer(Json(m_window.title()));
    return fail(command_not_found(call.command));
}

}
