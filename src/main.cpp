// Entry point of the desktop client: the program takes no arguments.
#include "src/app/run.h"

int main()
{
    // First, while the process has a single thread.
    auto early = tovix::app::prepare_process();
    return tovix::app::run(std::move(early), tovix::app::default_startup_steps());
}
