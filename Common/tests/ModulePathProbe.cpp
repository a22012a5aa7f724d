// Prints the module path the way the updater finds its own program file.
#include "Common/Paths.h"

#include <cstdio>

int main()
{
    std::printf("%s\n", GetCurrentModulePath().c_str());
    return 0;
}
