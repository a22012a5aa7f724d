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

// A JSON array of count copies of element, pretty-printed.
std::string Repeated(const std::string& element, std::size_t count)
{
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
        text += (i == 0 ? "\n  " : ",\n  ") + element;
    return text + "\n]";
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
        "[ ]",
        "{\n}",
        "[ [ ], {\r\n\t}, [0] ]",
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
        // An empty container is one value, whatever whitespace it holds.
        {Repeated("[ ]", MaxJsonValues - 1), true},
        {Repeated("{\n  }", MaxJsonValues - 1), true},
        {Repeated("[ ]", MaxJsonValues), false},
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

// A quote escaped inside a string does not end it: what follows is counted, and nested, as what
// it is.
TEST(JsonLimitsTest, AnEscapedQuoteDoesNotHideWhatFollowsFromTheLimits)
{
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    struct Case
    {
        std::string text;
        std::string problem;
    };
    const std::vector<Case> cases{
        {R"(["\"", )" + deep + "]", "nested deeper than 256 levels"},
        {R"(["\\\"[", )" + deep + "]", "nested deeper than 256 levels"},
        {R"(["\"", )" + Zeros(MaxJsonValues).substr(1), "more than 10000 values"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text.substr(0, 12));
        boost::property_tree::ptree tree;
        std::string problem;
        EXPECT_FALSE(ReadJsonWithinLimits(c.text, tree, problem));
        EXPECT_EQ(problem, c.problem);
        EXPECT_TRUE(tree.empty());
    }
}
