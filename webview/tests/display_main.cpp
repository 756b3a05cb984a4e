// Entry point of test binaries that need an X server: unless it already runs
// on its own one, the process starts itself again through with-display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing && !std::getenv("TOVIX_TEST_DISPLAY")) {
        std::vector<char*> args { const_cast<char*>(TOVIX_WITH_DISPLAY) };
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(TOVIX_WITH_DISPLAY, args.data());
        perror("with-display");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
