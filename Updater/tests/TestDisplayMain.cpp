// The entry point of the tests that need an X display. Under CTest they run on the virtual
// display that the run started (see test-display), whose number is recorded in the file that
// UPDATER_TEST_DISPLAY names; run by hand, on DISPLAY. Without a usable display no test runs:
// the run fails with one line saying why, before anything opens a window.

#include "Platform/Platform.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <string>

namespace
{

// Points DISPLAY at the recorded test display, if there is a record; false, with the reason
// in problem, when no display can be opened.
bool UseTestDisplay(std::string& problem)
{
    if (const char* record = std::getenv("UPDATER_TEST_DISPLAY"))
    {
        std::string number;
        std::ifstream(record) >> number;
        if (number.empty())
        {
            problem = std::string("No test display: ") + record +
                      " holds no display number (the setup test TestDisplay.Start writes it)";
            return false;
        }
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    Velmora::Platform::DisplayConnection check;
    return Velmora::Platform::OpenDisplay(check, problem);
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests, as CTest does when it discovers them, needs no display.
    std::string problem;
    if (!GTEST_FLAG_GET(list_tests) && !UseTestDisplay(problem))
    {
        std::cerr << argv[0] << ": " << problem
                  << "; these tests need an X display (ctest --test-dir BUILD starts one)"
                  << std::endl;
        return 1;
    }
    return RUN_ALL_TESTS();
}
