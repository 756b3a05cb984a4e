// The program's start-up with one step made to fail, for the start-up tests.
// A test executable only: the program itself has no such switches.
//
//   tovix_startup_probe context-fails | thread-fails | hotswap=<JSON>|hotswap-absent

#include "src/app/run.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

int main(int argc, char** argv)
{
    using namespace tovix::app;
    auto early = prepare_process();
    auto steps = default_startup_steps();
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "context-fails") {
        steps.build_context = []() -> AppContext { throw std::runtime_error("the asset table does not decode"); };
    } else if (mode == "thread-fails") {
        // More stack than the address space can give.
        steps.context_stack_size = std::size_t(1) << 46;
    } else if (mode == "hotswap-absent") {
        steps.build_context = [] {
            auto context = generated_context();
            context.config.plugins.erase("hotswap");
            return context;
        };
    } else if (mode.starts_with("hotswap=")) {
        auto settings = nlohmann::json::parse(mode.substr(8));
        steps.build_context = [settings] {
            auto context = generated_context();
            context.config.plugins["hotswap"] = settings;
            return context;
        };
    }
    return run(std::move(early), std::move(steps));
}
