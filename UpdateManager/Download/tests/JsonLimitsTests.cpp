#include "UpdateManager/Download/JsonLimits.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Velmora::UpdateManager;

namespace
{
// The number of nodes that the property tree makes of a text: the root and every element.
std::size_t TreeNodes(const boost::property_tree::ptree& tree)
{
    std::size_t count = 1;
    for (const auto& child : tree)
        count += TreeNodes(child.second);
    return count;
}

// A JSON array of count zeros.
std::string Zeros(std::size_t count)
{
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "0" : ",0";
    return text + "]";
}
} // namespace

TEST(JsonLimitsTest, ValuesAreCountedAsTheTreeHoldsThem)
{
    const std::vector<std::string> texts{
        "0",
        "[]",
        "{}",
        "[0]",
        " [ 0 , 1 ] ",
        R"({"a": [], "b": {}, "c": "x"})",
        R"(["a,b[{", "\"],", 1])",
        "[[0,0],[0],[]]",
        R"({"total": 1, "resources": [{"n": "first", "list": [1, 2, 3]}]})",
    };
    for (const std::string& text : texts)
    {
        SCOPED_TRACE(text);
        boost::property_tree::ptree tree;
        std::string problem;
        ASSERT_TRUE(ReadJsonWithinLimits(text, tree, problem)) << problem;
        EXPECT_EQ(JsonValueCount(text), TreeNodes(tree));
    }
}

TEST(JsonLimitsTest, TextsWithMoreValuesThanTheLimitAreRefusedUnread)
{
    struct Case
    {
        std::string text;
        bool read;
    };
    const std::vector<Case> cases{
        {Zeros(MaxJsonValues - 1), true}, // with the array itself, the limit exactly
        {Zeros(MaxJsonValues), false},
        {Zeros(3'500'000), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text.size());
        boost::property_tree::ptree tree;
        std::string problem;
        EXPECT_EQ(ReadJsonWithinLimits(c.text, tree, problem), c.read);
        EXPECT_EQ(problem, c.read ? "" : "more than " + std::to_string(MaxJsonValues) + " values");
        EXPECT_EQ(tree.size(), c.read ? MaxJsonValues - 1 : 0u);
    }
}
