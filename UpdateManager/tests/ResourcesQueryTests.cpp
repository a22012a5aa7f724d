/*
 * Checks how UpdateManager::ProcessProductInfo asks the loopback resources server for each SKU's
 * latest Windows release and turns the answers into ProductData records. The fixture serves a
 * canned JSON answer per SKU at the path ApiPath builds, and Query runs a fresh manager against a
 * given server address. The tests cover well-formed envelopes, malformed, oversized or mismatched
 * answers together with the log lines they cause, an unreachable server, a disabled query,
 * percent-escaping of SKUs in the path, and credentials in the server address. A last test reads a
 * ResourcesAnswer straight from a property tree.
 */
#include "TestSupport/LogCapture.h"
#include "TestSupport/TestHttpServer.h"
#include "UpdateManager/Download/HttpDownloadClient.h"
#include "UpdateManager/Download/ResourcesAnswer.h"
#include "UpdateManager/UpdateManager.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>
#include <sstream>

using namespace Velmora::UpdateManager;
using Velmora::Testing::CountOf;
using Velmora::Testing::LogCapture;
using Velmora::Testing::TestHttpServer;

namespace
{
// A single resource description for the SKU. Its permalink points at a .invalid host, so nothing
// is fetched from it. Its size is a JSON string ("1500"), which the tests expect to read back as
// the number 1500.
std::string Release(const std::string& sku, const std::string& version = "2.0.0.1")
{
    return R"({"product_sku": ")" + sku + R"(", "name": "Product )" + sku +
           R"(", "permalink": "http://downloads.invalid/)" + sku + R"(.exe", "version": ")" +
           version + R"(", "resources_site_link": "http://site.invalid/", "size": "1500",
           "checksum": "00112233445566778899aabbccddeeff"})";
}

// Both arguments go in unquoted, so a caller passes "1" for a numeric total or "\"2\"" for a
// quoted one, and resources may be an array, an object or a plain string.
std::string Envelope(const std::string& total, const std::string& resources)
{
    return R"({"total": )" + total + R"(, "resources": )" + resources + "}";
}

// count zeros separated by commas.
std::string Zeros(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "0" : ",0";
    return text;
}

// Also used with an already escaped segment, to spell out the path a request must reach.
std::string ApiPath(const std::string& sku)
{
    return "/api/resources/soft/" + sku + "/windows/latest";
}

class ResourcesQueryTest : public ::testing::Test
{
protected:
    // Every request for this SKU's path gets this body and status.
    void Answer(const std::string& sku, const std::string& body, int status = 200)
    {
        server.AddAnswer(ApiPath(sku), status, body, "application/json");
    }

    // A new manager for each call, so no state carries from one query to the next. The map goes
    // from SKU to the locally installed version, which each returned record keeps.
    std::map<std::string, ProductData> Query(const std::map<std::string, std::string>& skus,
                                             const std::string& resourcesServer)
    {
        UpdateManager manager("", resourcesServer);
        return manager.ProcessProductInfo(skus);
    }

    std::string HostAndPort() const { return "127.0.0.1:" + std::to_string(server.Port()); }

    TestHttpServer server;
};
} // namespace

TEST_F(ResourcesQueryTest, EachSkuIsAskedForAtItsPathAndGetsARecord)
{
    Answer("A", Envelope("1", "[" + Release("A") + "]"));
    // B's total is a quoted string that still matches the count of two resources, and only the
    // first of them is kept.
    Answer("B", Envelope("\"2\"", "[" + Release("B", "3.0") + ", " + Release("other") + "]"));
    // Here resources is an object instead of an array, and its first child still yields the
    // record.
    Answer("C", Envelope("1", R"({"only": )" + Release("C") + "}"));
    const auto products =
        Query({{"A", "1.0"}, {"B", "not_installed"}, {"C", "1.0"}}, HostAndPort());

    ASSERT_EQ(products.size(), 3u);
    EXPECT_EQ(products.at("A").latestVersion, "2.0.0.1");
    EXPECT_EQ(products.at("A").localVersion, "1.0");
    EXPECT_EQ(products.at("A").size, 1500u);
    EXPECT_EQ(products.at("B").latestVersion, "3.0"); // only the first element counts
    EXPECT_EQ(products.at("B").localVersion, "not_installed");
    EXPECT_EQ(products.at("C").name, "Product C");
    std::vector<std::string> asked;
    for (const auto& request : server.Requests())
        asked.push_back(request.uri);
    // One request for each SKU, in the map's sorted key order.
    EXPECT_EQ(asked, (std::vector<std::string>{ApiPath("A"), ApiPath("B"), ApiPath("C")}));
}

// For each bad answer the SKU keeps the record filled in before the query, with an empty latest
// version. The expected log lines must appear in the listed order, each at the listed level.
TEST_F(ResourcesQueryTest, BadAnswersKeepThePrefilledRecordAndSayWhy)
{
    struct Line
    {
        std::string text; // starting with ':': the "Could not get product information" line
        std::string level;
    };
    struct Case
    {
        const char* sku;
        std::string body;
        int status;
        std::vector<Line> lines;
    };
    // The follow-up line for each answer that the envelope check rejects.
    const Line invalidResource{": invalid resource data", "warning"};
    const std::vector<Case> cases{
        {"count",
         Envelope("1", "[" + Release("count") + "," + Release("count") + "]"),
         200,
         {{"Invalid resources: got 2 while total indicates 1", "error"}, invalidResource}},
        {"empty", Envelope("0", "[]"), 200, {{"Resource is empty", "warning"}, invalidResource}},
        {"plain",
         Envelope("1", "\"text\""),
         200,
         {{"Resource is empty", "warning"}, invalidResource}},
        {"nototal",
         R"({"resources": [)" + Release("nototal") + "]}",
         200,
         {{"Error in resource parsing: No such node (total)", "error"}, invalidResource}},
        {"badtotal",
         Envelope("\"1x\"", "[" + Release("badtotal") + "]"),
         200,
         {{"Error in resource parsing: ", "error"}, invalidResource}},
        {"noresources",
         R"({"total": 1})",
         200,
         {{"Error in resource parsing: No such node (resources)", "error"}, invalidResource}},
        {"othersku",
         Envelope("1", "[" + Release("someone-else") + "]"),
         200,
         {{": invalid description data", "warning"}}},
        {"missing",
         "not found",
         404,
         {{": invalid response (no response or invalid json format", "error"}}},
        {"garbage",
         "{\"total\": 1, \"resources\": [",
         200,
         {{"Invalid json format Response: ", "error"},
          {": invalid response (no response or invalid json format", "error"}}},
        {"nested",
         std::string(100'000, '[') + std::string(100'000, ']'),
         200,
         {{"Invalid json format Response: nested deeper than 256 levels", "error"}}},
        {"padded",
         R"({"padding": [)" + Zeros(20'000) + R"(], "total": 1, "resources": [)" +
             Release("padded") + "]}",
         200,
         {{"Invalid json format Response: more than 10000 values", "error"},
          {": invalid response (no response or invalid json format", "error"}}},
        {"huge",
         "[\"" + std::string(9 * 1024 * 1024, 'x') + "\"]",
         200,
         {{"Invalid json format Response: answer larger than 8388608 bytes", "error"}}},
    };
    // "zz-good" sorts after every case's SKU, so it is asked after the bad answer, which shows
    // that one bad answer does not stop the query for the SKUs after it.
    Answer("zz-good", Envelope("1", "[" + Release("zz-good") + "]"));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sku);
        Answer(c.sku, c.body, c.status);
        // Each SKU on its own, so every line is tied to the answer that caused it.
        LogCapture log("update_manager=0,web=3");
        const auto products = Query({{c.sku, "1.0"}, {"zz-good", "1.0"}}, HostAndPort());
        const std::string output = log.Finish();

        EXPECT_EQ(products.at("zz-good").latestVersion, "2.0.0.1"); // later SKUs still asked
        const ProductData& data = products.at(c.sku);
        EXPECT_EQ(data.sku, c.sku);
        EXPECT_EQ(data.localVersion, "1.0");
        EXPECT_EQ(data.latestVersion, "");
        // Each expected line is searched for from where the previous one was found, so the lines
        // must come in the listed order.
        std::size_t from = 0;
        for (const Line& line : c.lines)
        {
            // For example, the "empty" case expects " Could not get product information for empty:
            // invalid resource data".
            const std::string text =
                line.text.front() == ':'
                    ? " Could not get product information for " + std::string(c.sku) + line.text
                    : line.text;
            const std::size_t at = output.find(text, from);
            ASSERT_NE(at, std::string::npos) << text << "\n" << output;
            // If no newline comes before the match, rfind returns npos and adding 1 wraps around
            // to 0, so a match on the first line works too.
            const std::size_t begin = output.rfind('\n', at) + 1;
            std::string level = line.level;
            // Pads the level to six characters to fit the log's level column, so "error" is
            // searched for as " | error  | ".
            level.resize(std::max<std::size_t>(level.size(), 6), ' ');
            EXPECT_NE(output.substr(begin, at - begin).find(" | " + level + " | "),
                      std::string::npos)
                << output.substr(begin, at - begin + text.size());
            from = at;
        }
    }
}

// A refused connection ends the whole query: a single connect line, no per-SKU lines, and every
// SKU's QueryProblem names the server address.
TEST_F(ResourcesQueryTest, AnUnreachableServerEndsTheQueryWithOneLine)
{
    LogCapture log("update_manager=0");
    const std::string refused = TestHttpServer::RefusedUrl("");
    UpdateManager manager("", refused);
    const auto products =
        manager.ProcessProductInfo({{"A", "1.0"}, {"B", "1.0"}, {"C", "not_installed"}});
    const std::string output = log.Finish();
    EXPECT_EQ(CountOf(output, " Could not connect to resources server."), 1u);
    EXPECT_EQ(CountOf(output, " Could not get product information"), 0u);
    ASSERT_EQ(products.size(), 3u);
    EXPECT_EQ(products.at("C").localVersion, "not_installed");
    EXPECT_EQ(products.at("C").latestVersion, "");
    // The SKUs that were not asked for have no release for the same reason.
    for (const char* sku : {"A", "B", "C"})
        EXPECT_EQ(manager.QueryProblem(sku).rfind(
                      "could not connect to the resources server " + refused + " (", 0),
                  0u)
            << sku << ": " << manager.QueryProblem(sku);
}

// With no SKUs the result is empty. With the server query turned off, each record carries only its
// local version. Neither run sends a request, yet both runs log their start and timing lines,
// which is why each count is 2.
TEST_F(ResourcesQueryTest, WithoutServerQueriesOrSkusNothingIsSent)
{
    LogCapture log("update_manager=0,timing=0");
    EXPECT_TRUE(Query({}, HostAndPort()).empty());
    UpdateManager offline("", HostAndPort());
    offline.SetQueryServer(false);
    const auto products = offline.ProcessProductInfo({{"A", "1.2"}});
    const std::string output = log.Finish();
    EXPECT_EQ(products.at("A").localVersion, "1.2");
    EXPECT_EQ(products.at("A").name, "");
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(CountOf(output, " Getting descriptions for all products"), 2u);
    EXPECT_EQ(CountOf(output, "ProcessProductInfo : "), 2u);
}

// BuildResourcesPath percent-escapes the SKU as one path segment. Letters, digits and "-_.~" pass
// unchanged, "/" becomes %2F and ".." becomes %2E%2E, so a SKU can never climb out of the path.
// The request the server actually receives is checked as well.
TEST_F(ResourcesQueryTest, SkusCannotChangeTheRequestPath)
{
    struct Case
    {
        std::string sku;
        std::string segment;
    };
    const std::vector<Case> cases{
        {"ABC-123_x.y~z", "ABC-123_x.y~z"},
        {"../../admin", "..%2F..%2Fadmin"},
        {"..", "%2E%2E"},
        {"a b?c#d", "a%20b%3Fc%23d"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sku);
        EXPECT_EQ(BuildResourcesPath(c.sku, "windows", "latest"), ApiPath(c.segment));
        Query({{c.sku, "1.0"}}, HostAndPort());
        EXPECT_EQ(server.LastRequest().uri, ApiPath(c.segment));
    }
}

// The user name and password in the server address are sent as a Basic Authorization header and
// never appear in the log. The user name is logged once for each of the two SKUs.
TEST_F(ResourcesQueryTest, NoLoggedUrlCarriesThePassword)
{
    Answer("A", Envelope("1", "[" + Release("A") + "]"));
    LogCapture log("update_manager=0,web=0");
    const auto products =
        Query({{"A", "1.0"}, {"B", "1.0"}}, "http://bob:hunter2@" + HostAndPort());
    const std::string output = log.Finish();
    EXPECT_EQ(products.at("A").latestVersion, "2.0.0.1");
    EXPECT_EQ(server.LastRequest().headers.get("Authorization", ""), "Basic Ym9iOmh1bnRlcjI=");
    EXPECT_EQ(CountOf(output, "hunter2"), 0u) << output;
    EXPECT_EQ(CountOf(output, "Authenticate with bob"), 2u) << output;
}

// The total of 2 matches the two elements, so the answer is valid and GetResource returns the
// first of them.
TEST(ResourcesAnswerTest, KeepsTheFirstElementOfAValidEnvelope)
{
    boost::property_tree::ptree tree;
    std::istringstream json(Envelope("2", R"([{"n": "first"}, {"n": "second"}])"));
    boost::property_tree::read_json(json, tree);
    const ResourcesAnswer answer(tree);
    EXPECT_TRUE(answer.IsValid());
    EXPECT_EQ(answer.GetResource().get<std::string>("n"), "first");
}
