/*
 * Builds the resources request path and reads the answer to it. BuildResourcesPath percent-encodes
 * each of its three texts as a single path segment through EncodeSegment. ResourcesAnswer::Parse,
 * run by the constructor, checks the answer's "total" against the size of its "resources" list.
 * When they agree it keeps a pointer to the first release, which GetResource hands out; otherwise
 * GetResource gives an empty tree.
 */
#include "UpdateManager/Download/ResourcesAnswer.h"

#include "Common/Log.h"

#include <Poco/URI.h>

namespace Velmora::UpdateManager
{
namespace
{
std::string EncodeSegment(const std::string& text)
{
    // A segment of dots alone would walk the path upwards.
    if (!text.empty() && text.find_first_not_of('.') == std::string::npos)
    {
        std::string encoded;
        for (std::size_t i = 0; i < text.size(); ++i)
            encoded += "%2E";
        return encoded;
    }
    std::string encoded;
    // Beyond what Poco::URI::encode escapes by itself, the listed delimiters are escaped too, so a
    // "/" or "?" inside a sku cannot add a segment or start a query.
    Poco::URI::encode(text, "/?#[]@:;&=+", encoded);
    return encoded;
}
} // namespace

std::string BuildResourcesPath(const std::string& sku, const std::string& platform,
                               const std::string& selector)
{
    return "/api/resources/soft/" + EncodeSegment(sku) + "/" + EncodeSegment(platform) + "/" +
           EncodeSegment(selector);
}

ResourcesAnswer::ResourcesAnswer(const boost::property_tree::ptree& answer)
{
    Parse(answer);
}

const boost::property_tree::ptree& ResourcesAnswer::GetResource() const
{
    // A function-local static gives a reference that outlives every ResourcesAnswer, so callers
    // may hold it without checking IsValid.
    static const boost::property_tree::ptree none;
    return resource ? *resource : none;
}

void ResourcesAnswer::Parse(const boost::property_tree::ptree& answer)
{
    CLog& log = *CSingleton<CLog>::GetInstance();
    try
    {
        // A missing or non-numeric "total", or a missing "resources", throws a ptree_error, which
        // is caught below as an unreadable answer.
        const int total = answer.get<int>("total");
        const boost::property_tree::ptree& resources = answer.get_child("resources");
        const std::size_t count = resources.size();
        if (count == 0)
        {
            problem = "the answer holds no release";
            log.Warning("update_manager", "Resource is empty");
        }
        else if (total > 0 && count == static_cast<std::size_t>(total))
        {
            resource = &resources.front().second;
            valid = true;
        }
        else
        {
            problem = "the answer holds " + std::to_string(count) +
                      " releases while its \"total\" is " + std::to_string(total);
            log.Error("update_manager", "Invalid resources: ", "got ", count, " while ",
                      "total indicates ", total);
        }
    }
    catch (const boost::property_tree::ptree_error& error)
    {
        problem = std::string("the answer is not a list of releases (") + error.what() + ")";
        log.Error("update_manager", "Error in resource parsing: ", error.what());
    }
    catch (...)
    {
        problem = "the answer is not a list of releases";
        log.Error("update_manager", "Unknown error in resource parsing");
    }
}

} // namespace Velmora::UpdateManager
