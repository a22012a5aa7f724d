#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Velmora::Updater
{

// What the updater is started with: the product's SKU and the arguments that start the
// product again, each kept exactly as received.
struct CommandLine
{
    std::string sku;
    std::vector<std::string> relaunchArgs;
};

// Reads the arguments (without the program name) in order: "--product-sku" takes the next
// argument as the SKU, a later one replacing it; every argument after "--" is a relaunch
// argument; anything else is ignored. Options match exactly, with case. Nothing when the SKU
// is missing or empty.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments);

// The two lines printed for a command line without a SKU.
extern const char* const UsageText;

} // namespace Velmora::Updater
