// The demo's product: prints its version and the arguments it was started with, each between
// brackets on a line of its own, so that a lost space, quote or empty argument shows.

#include "Demo/DemoProduct.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::cout << "demo-product: " << Velmora::Demo::ProductName << " " DEMO_PRODUCT_VERSION
              << " started with " << argc - 1 << " arguments\n";
    for (int i = 1; i < argc; ++i)
        std::cout << "demo-product: argument " << i << ": [" << argv[i] << "]\n";
    std::cout << std::flush;
    return 0;
}
