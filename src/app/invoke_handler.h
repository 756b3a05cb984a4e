#pragma once

// The framework's invoke handler: application commands from the program's
// own pages, handed to the command dispatcher with the call's responder.

#include "framework/invocation.h"
#include "src/app/command_dispatcher.h"

#include <functional>
#include <memory>

namespace tovix::app {

std::function<void(framework::Invocation)> make_invoke_handler(std::shared_ptr<CommandDispatcher const> dispatcher);

}
