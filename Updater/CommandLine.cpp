/*
 * Splits the arguments in one pass into a SKU and relaunch arguments. Two flags carry state: a SKU
 * value is still due, or "--" has been passed. Nothing is returned when "--product-sku" is last or
 * no SKU was set.
 */
#include "Updater/CommandLine.h"

namespace Velmora::Updater
{

const char* const UsageText =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Velmora/My Product.app\" "
    "myarg1 myarg2\n";

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine result;
    bool afterDashes = false;
    bool expectSku = false;
    for (const std::string& argument : arguments)
    {
        if (afterDashes)
            result.relaunchArgs.push_back(argument);
        else if (expectSku)
        {
            result.sku = argument;
            // With expectSku set, even "--" is taken as the SKU.
            expectSku = false;
        }
        else if (argument == "--product-sku")
            expectSku = true;
        else if (argument == "--")
            afterDashes = true;
    }
    if (expectSku || result.sku.empty())
        return std::nullopt;
    return result;
}

} // namespace Velmora::Updater
