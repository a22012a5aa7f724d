/*
 * Checks ParseCommandLine against a table of argument lists. Each case has a name, the arguments,
 * and either the expected sku and relaunch arguments or no result when parsing must fail.
 */
#include "Updater/CommandLine.h"

#include <gtest/gtest.h>

namespace Velmora::Updater
{
namespace
{

using Arguments = std::vector<std::string>;

struct ParseCase
{
    const char* name;
    Arguments arguments;
    std::optional<CommandLine> expected;
};

CommandLine Expect(std::string sku, Arguments relaunch = {})
{
    return CommandLine{std::move(sku), std::move(relaunch)};
}

TEST(CommandLine, ReadsTheSkuAndTheRelaunchArguments)
{
    // The cases set the rules. The last --product-sku before the first -- wins, even when its
    // value is --. Everything after the first -- is kept verbatim as relaunch arguments. Unknown
    // arguments are skipped. A missing, empty or wrongly cased sku gives no result, and so does a
    // trailing --product-sku with no value after a valid one.
    const std::vector<ParseCase> cases = {
        {"sku only", {"--product-sku", "A"}, Expect("A")},
        {"later sku wins", {"--product-sku", "A", "--product-sku", "B"}, Expect("B")},
        {"sku may be dashes", {"--product-sku", "--", "x"}, Expect("--")},
        {"relaunch kept as given",
         {"--product-sku", "A", "--", "/opt/P/p", "-x", "", "\"q\"", "C:\\dir\\", "tail"},
         Expect("A", {"/opt/P/p", "-x", "", "\"q\"", "C:\\dir\\", "tail"})},
        {"second dashes are an argument",
         {"--product-sku", "A", "--", "--", "b"},
         Expect("A", {"--", "b"})},
        {"unknown arguments ignored", {"x", "--product-sku", "A", "-v"}, Expect("A")},
        {"no arguments", {}, std::nullopt},
        {"sku after dashes is an argument", {"--", "--product-sku", "A"}, std::nullopt},
        {"sku option last", {"--product-sku"}, std::nullopt},
        {"later sku option last", {"--product-sku", "A", "--product-sku"}, std::nullopt},
        {"empty sku", {"--product-sku", ""}, std::nullopt},
        {"options match with case", {"--Product-Sku", "A"}, std::nullopt},
    };
    for (const ParseCase& c : cases)
    {
        // One test runs every case, so the name labels any failure with its case.
        SCOPED_TRACE(c.name);
        const std::optional<CommandLine> parsed = ParseCommandLine(c.arguments);
        // ASSERT ends the test when only one side has a value, so the dereferences below never
        // reach an empty optional.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->sku, c.expected->sku);
        EXPECT_EQ(parsed->relaunchArgs, c.expected->relaunchArgs);
    }
}

} // namespace
} // namespace Velmora::Updater
