/*
 * Tests for ProductDescriptionFactory::Create, which turns a parsed JSON release description into
 * a ProductData record for a requested SKU, and for VersionToNumber, which packs a dotted version
 * into one comparable integer. Each factory test parses a JSON literal into a property tree and
 * runs Create inside a stdout capture. It then compares the accepted flag, the printed text and
 * the record's fields. When a required key is missing, the expected printout is the tree library's
 * own bad-path message, rebuilt by MissingPathLine so the tests never spell that wording out.
 */
#include "TestSupport/StdoutCapture.h"
#include "UpdateManager/Releases/ProductDescriptionFactory.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace Velmora::UpdateManager;
using boost::property_tree::ptree;

namespace
{

// read_json throws on malformed text. Every literal here is well-formed, so a throw ends the test
// as an error rather than being checked.
ptree ParseJson(const std::string& text)
{
    std::istringstream stream(text);
    ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

// Ties references to every compared field into one tuple, so a single EXPECT_EQ compares them all
// and prints the differing tuples. A field added to ProductData is only compared once it is listed
// here.
auto Fields(const ProductData& data)
{
    return std::tie(data.localVersion, data.name, data.sku, data.latestVersion, data.url,
                    data.productPage, data.platformMinVersion, data.platformMaxVersion,
                    data.platformDisplayVersion, data.size, data.checksum);
}

// The tree library's own description of a missing path, as Create prints it.
std::string MissingPathLine(const std::string& path)
{
    // Reading any path from an empty tree throws ptree_bad_path. Its what() text plus a newline is
    // exactly what Create is expected to print for that key.
    try
    {
        ptree().get<std::string>(path);
    }
    catch (const boost::property_tree::ptree_bad_path& error)
    {
        return std::string(error.what()) + "\n";
    }
    // Reached only if no exception was thrown. The returned text cannot equal real output, so any
    // comparison against it fails visibly.
    return "(no error for " + path + ")";
}

// The result of one Create call: its return value, everything it printed, and the record it
// filled.
struct Outcome
{
    bool accepted;
    std::string printed;
    ProductData data;
};

Outcome Create(const std::string& json, const std::string& sku = "sku-1",
               const std::string& localVersion = "1.0.0.1")
{
    const ptree resource = ParseJson(json);
    // Value-initialised, so accepted starts false and data holds default values before Create
    // writes into it.
    Outcome outcome{};
    // The capture covers only the Create call. Finish returns what was written to stdout in
    // between.
    Velmora::Testing::StdoutCapture capture;
    outcome.accepted =
        ProductDescriptionFactory().Create(sku, localVersion, resource, outcome.data);
    outcome.printed = capture.Finish();
    return outcome;
}

} // namespace

// Every mapped key is filled, links.product_page.href takes precedence over resources_site_link,
// and unrelated keys are ignored without any printout.
TEST(ProductDescriptionFactoryTest, CompleteDescriptionFillsEveryField)
{
    const Outcome outcome = Create(R"({
        "product_sku": "sku-1",
        "name": "Product One",
        "permalink": "http://downloads.example/one/setup-2.1.exe",
        "version": "2.1.0.7",
        "links": {"product_page": {"href": "http://example/one"}},
        "resources_site_link": "http://example/site",
        "platform_min_version": "6.1",
        "platform_max_version": "6.3",
        "platform_display_version": "Windows 7 and later",
        "size": 123456,
        "checksum": "0123456789abcdef0123456789abcdef",
        "unrelated": {"nested": [1, 2]}
    })");
    ASSERT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.printed, "");

    ProductData expected;
    expected.localVersion = "1.0.0.1";
    expected.name = "Product One";
    expected.sku = "sku-1";
    expected.latestVersion = "2.1.0.7";
    expected.url = "http://downloads.example/one/setup-2.1.exe";
    expected.productPage = "http://example/one";
    expected.platformMinVersion = "6.1";
    expected.platformMaxVersion = "6.3";
    expected.platformDisplayVersion = "Windows 7 and later";
    expected.size = 123456;
    expected.checksum = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(Fields(outcome.data), Fields(expected));
}

// The local version is passed through as given, even a word such as "not_installed". Absent
// optional keys leave empty strings and a size of 0, and nothing is printed.
TEST(ProductDescriptionFactoryTest, MissingOptionalKeysGiveEmptyValues)
{
    const Outcome outcome = Create(
        R"({"product_sku": "sku-1", "name": "One", "permalink": "http://x/a.exe",
            "version": "2.0", "resources_site_link": "http://example/site"})",
        "sku-1", "not_installed");
    ASSERT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.printed, "");
    EXPECT_EQ(outcome.data.localVersion, "not_installed");
    EXPECT_EQ(outcome.data.platformMinVersion, "");
    EXPECT_EQ(outcome.data.platformMaxVersion, "");
    EXPECT_EQ(outcome.data.platformDisplayVersion, "");
    EXPECT_EQ(outcome.data.size, 0u);
    EXPECT_EQ(outcome.data.checksum, "");
}

// Table-driven rules. A non-empty links.product_page.href is the product page; otherwise
// resources_site_link is used; with neither, the description is refused and the printout names
// resources_site_link. Keys match case-sensitively, and a product_sku that differs from the
// request even only in case is refused silently.
TEST(ProductDescriptionFactoryTest, RequiredKeysAndTheProductPageFallback)
{
    struct Case
    {
        const char* label;
        std::string json;
        bool accepted;
        const char* missingPath; // printed on rejection; nullptr: nothing printed
        std::string productPage;
    };
    // The four keys every description needs. Each case adds to this set, or rebuilds it with one
    // key dropped.
    const std::string required =
        R"("product_sku": "sku-1", "name": "One", "permalink": "http://x/a.exe", "version": "2.0")";
    const std::vector<Case> cases{
        {"page link preferred",
         "{" + required + R"(, "links": {"product_page": {"href": "http://p"}},
            "resources_site_link": "http://s"})",
         true, nullptr, "http://p"},
        {"page link alone",
         "{" + required + R"(, "links": {"product_page": {"href": "http://p"}}})", true, nullptr,
         "http://p"},
        {"empty page link falls back",
         "{" + required + R"(, "links": {"product_page": {"href": ""}},
            "resources_site_link": "http://s"})",
         true, nullptr, "http://s"},
        {"no links falls back", "{" + required + R"(, "resources_site_link": "http://s"})", true,
         nullptr, "http://s"},
        {"links without product page falls back",
         "{" + required +
             R"(, "links": {"self": {"href": "http://q"}}, "resources_site_link": "http://s"})",
         true, nullptr, "http://s"},
        {"empty page link, no site link",
         "{" + required + R"(, "links": {"product_page": {"href": ""}}})", false,
         "resources_site_link", ""},
        {"no page link, no site link", "{" + required + "}", false, "resources_site_link", ""},
        {"no product_sku",
         R"({"name": "One", "permalink": "http://x/a.exe", "version": "2.0", "resources_site_link": "s"})",
         false, "product_sku", ""},
        {"no name",
         R"({"product_sku": "sku-1", "permalink": "http://x/a.exe", "version": "2.0", "resources_site_link": "s"})",
         false, "name", ""},
        {"no permalink",
         R"({"product_sku": "sku-1", "name": "One", "version": "2.0", "resources_site_link": "s"})",
         false, "permalink", ""},
        {"no version",
         R"({"product_sku": "sku-1", "name": "One", "permalink": "http://x/a.exe", "resources_site_link": "s"})",
         false, "version", ""},
        {"keys match with case",
         R"({"product_sku": "sku-1", "Name": "One", "permalink": "http://x/a.exe", "version": "2.0", "resources_site_link": "s"})",
         false, "name", ""},
        {"other product, differing in case only",
         R"({"product_sku": "SKU-1", "name": "One", "permalink": "http://x/a.exe", "version": "2.0", "resources_site_link": "s"})",
         false, nullptr, ""},
    };
    for (const Case& c : cases)
    {
        // Labels any failure inside the loop with the case's name, since all cases share the same
        // assertions.
        SCOPED_TRACE(c.label);
        const Outcome outcome = Create(c.json);
        EXPECT_EQ(outcome.accepted, c.accepted);
        // An accepted case, and the other-SKU case, must print nothing; a missing key must print
        // exactly the library's message for that key.
        EXPECT_EQ(outcome.printed, c.missingPath ? MissingPathLine(c.missingPath) : "");
        if (c.accepted)
        {
            EXPECT_EQ(outcome.data.productPage, c.productPage);
        }
    }
}

// Beyond matching the library's text, this also checks that the printout contains the key name
// itself, so a message that omitted the path would be caught.
TEST(ProductDescriptionFactoryTest, MissingNamePrintsTheLibraryTextNamingThePath)
{
    const Outcome outcome =
        Create(R"({"product_sku": "sku-1", "permalink": "p", "version": "1.0"})");
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.printed, MissingPathLine("name"));
    EXPECT_NE(outcome.printed.find("name"), std::string::npos) << outcome.printed;
}

// out starts as a copy of before. After a refusal for another SKU, every compared field must still
// equal before, so Create may not write partial results.
TEST(ProductDescriptionFactoryTest, OtherProductLeavesTheRecordUntouched)
{
    ProductData before;
    before.sku = "kept";
    before.localVersion = "9.9";
    before.name = "Kept";
    ProductData out = before;
    const ptree resource = ParseJson(
        R"({"product_sku": "SKU-1", "name": "One", "permalink": "p", "version": "2.0", "resources_site_link": "s"})");
    Velmora::Testing::StdoutCapture capture;
    EXPECT_FALSE(ProductDescriptionFactory().Create("sku-1", "1.0", resource, out));
    EXPECT_EQ(capture.Finish(), "");
    EXPECT_EQ(Fields(out), Fields(before));
}

// The property tree keeps a JSON number as its text, so 3.5 reads back as "3.5" and a numeric
// product_sku of 42 matches the requested "42".
TEST(ProductDescriptionFactoryTest, NumbersMayArriveAsJsonStringsOrNumbers)
{
    const Outcome outcome = Create(
        R"({"product_sku": 42, "name": "One", "permalink": "p", "version": 3.5,
            "resources_site_link": "s", "platform_min_version": 6.1})",
        "42");
    ASSERT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.data.latestVersion, "3.5");
    EXPECT_EQ(outcome.data.platformMinVersion, "6.1");
}

// Worked cases: surrounding spaces and a leading "+" are accepted; 18446744073709551615 is the
// largest accepted value, while one more overflows to 0. Fractions, units, empty text, booleans,
// objects and negative values all give 0. Every case is still accepted and prints nothing.
TEST(ProductDescriptionFactoryTest, SizeIsAWholeUnsigned64BitNumberElseZero)
{
    const std::vector<std::pair<std::string, std::uint64_t>> cases{
        {R"("size": "250")", 250},
        {R"("size": 250)", 250},
        {R"("size": " 250 ")", 250},
        {R"("size": "+250")", 250},
        {R"("size": "18446744073709551615")", std::numeric_limits<std::uint64_t>::max()},
        {R"("size": 18446744073709551616)", 0},
        {R"("size": 1.5)", 0},
        {R"("size": "12kB")", 0},
        {R"("size": "")", 0},
        {R"("size": true)", 0},
        {R"("size": {"bytes": 250})", 0},
        // a negative size is no size, not 2^64 - 250
        {R"("size": "-250")", 0},
        {R"("size": -1)", 0},
        {R"("other": 1)", 0},
    };
    // Each member is appended after the required keys and closes the object. The "other" case
    // therefore has no size key at all.
    for (const auto& [member, size] : cases)
    {
        SCOPED_TRACE(member);
        const Outcome outcome = Create(
            R"({"product_sku": "sku-1", "name": "One", "permalink": "p", "version": "2.0",
                "resources_site_link": "s", )" +
            member + "}");
        EXPECT_TRUE(outcome.accepted);
        EXPECT_EQ(outcome.printed, "");
        EXPECT_EQ(outcome.data.size, size);
    }
}

TEST(VersionToNumberTest, SixteenBitsPerPartFirstPartHighest)
{
    // Builds the expected packed value from four parts, matching the layout described above.
    const auto number = [](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d)
    { return (a << 48) | (b << 32) | (c << 16) | d; };
    const std::vector<std::pair<std::string, std::uint64_t>> cases{
        {"1.0", std::uint64_t{1} << 48},
        {"1.2", number(1, 2, 0, 0)},
        {"1.2.3", number(1, 2, 3, 0)},
        {"1.2.3.4", number(1, 2, 3, 4)},
        {"1.2.3.4.5", number(1, 2, 3, 4)},
        {"1.2.3.4.x", number(1, 2, 3, 4)}, // parts after the fourth are not read
        {"65535.65535.65535.65535", std::numeric_limits<std::uint64_t>::max()},
        {"0.0", 0},
        {"+1.2", number(1, 2, 0, 0)},
        {"01.002", number(1, 2, 0, 0)},
        // no usable version
        {"", 0},
        {"1", 0},
        {"5", 0},
        {"not_installed", 0},
        {"unknown", 0},
        {"1.2.x", 0},
        {"1..2", 0},
        {"1.", 0},
        {"1.65536", 0},
        {" 1.2", 0},
        {"1.2 ", 0},
        {"1.2.3 SP1", 0},
        {"1.-1", 0}, // not wrapped to 1.65535
        {"-1.0", 0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(VersionToNumber(text), expected) << "\"" << text << "\"";
}

// Missing trailing parts count as zero. Parts compare as numbers: "1.10" exceeds "1.9.65535.65535"
// because 10 > 9 in the second field, and a higher first part outweighs any values in the lower
// ones.
TEST(VersionToNumberTest, OrdersVersionsNumerically)
{
    EXPECT_EQ(VersionToNumber("1.2.3"), VersionToNumber("1.2.3.0"));
    EXPECT_GT(VersionToNumber("1.2.3"), VersionToNumber("1.2.2.9"));
    EXPECT_GT(VersionToNumber("1.10"), VersionToNumber("1.9.65535.65535"));
    EXPECT_GT(VersionToNumber("2.0"), VersionToNumber("1.65535.65535.65535"));
}
