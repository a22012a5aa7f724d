/*
 * Builds the scanner's per-SKU table of finder sets from a JSON definition file and runs those
 * sets on request. The constructor calls Load, which checks the path, reads the file within the
 * JSON size and depth limits, and passes each product entry's "rules" to AddRules. AddRules builds
 * file or registry finders and appends them to that SKU's set. Search and ScanAll then call each
 * set's Find and report a product only when one of its finders saw its file.
 */
#include "UpdateManager/Versions/VersionScanner.h"

#include "Common/Log.h"
#include "Common/Timing.h"
#include "UpdateManager/Download/JsonLimits.h"
#include "UpdateManager/Versions/FileVersionFinder.h"
#include "UpdateManager/Versions/RegKeyVersionFinder.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <system_error>
#include <vector>

namespace Velmora::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

constexpr const char* Category = "update_manager";

CLog& Logger()
{
    return *CSingleton<CLog>::GetInstance();
}

// The definition file's JSON; false with the problem's description when it cannot be read,
// is too large or too deeply nested, or is not JSON.
bool ReadDefinition(const fs::path& path, pt::ptree& tree, std::string& problem)
{
    boost::system::error_code error;
    // The error code is ignored: if the check itself fails, opening the file is tried next.
    if (fs::is_directory(path, error))
    {
        problem = std::make_error_code(std::errc::is_a_directory).message();
        return false;
    }
    fs::ifstream stream(path, std::ios::in | std::ios::binary);
    if (!stream)
    {
        problem = "cannot open file";
        return false;
    }
    // One byte past the limit is read, so an oversized file shows as a count above MaxJsonSize
    // without the rest being read.
    std::vector<char> buffer(MaxJsonSize + 1);
    stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto count = static_cast<std::size_t>(stream.gcount());
    // Only bad() counts as failure; a file shorter than the buffer sets eof and fail, which is
    // expected.
    if (stream.bad())
    {
        problem = "read error";
        return false;
    }
    if (count > MaxJsonSize)
    {
        problem = "larger than " + std::to_string(MaxJsonSize) + " bytes";
        return false;
    }
    return ReadJsonWithinLimits(std::string(buffer.data(), count), tree, problem);
}

} // namespace

// finders is declared before loaded, so the map already exists when Load fills it from this
// initializer.
VersionScanner::VersionScanner(const boost::filesystem::path& path) : loaded(Load(path)) {}

bool VersionScanner::Load(const boost::filesystem::path& path)
{
    try
    {
        if (!path.empty())
        {
            // The error_code overload does not throw; a status that cannot be determined returns
            // false without a log line.
            boost::system::error_code error;
            const fs::file_status status = fs::status(path, error);
            if (status.type() == fs::status_error)
                return false;
            if (!fs::exists(status))
            {
                Logger().Warning(Category,
                                 "Could not find scanner definition file: ", path.string());
                return false;
            }
        }

        pt::ptree tree;
        // The preset text covers the empty path, the only case in which ReadDefinition is not
        // called.
        std::string problem = "no file given";
        if (path.empty() || !ReadDefinition(path, tree, problem))
        {
            Logger().Error(Category, " Caught exception while parsing json file ", path.string(),
                           ": ", problem);
            return false;
        }

        const pt::ptree* products = nullptr;
        try
        {
            // A definition without "scanner" still counts as loaded, with no products.
            products = &tree.get_child("scanner");
        }
        catch (const pt::ptree_error& error)
        {
            Logger().Error(Category,
                           "'scanner' node not found in scanner definition file: ", error.what());
            return true;
        }

        // Iterating a ptree visits the children of a JSON array as well as of an object, so
        // "scanner" may be either; member keys are ignored.
        for (const pt::ptree::value_type& entry : *products)
        {
            std::string name;
            try
            {
                // name is read first so the warning can name the product, and it shows '' when
                // name is missing. An entry that lacks name, sku or rules files nothing.
                name = entry.second.get<std::string>("name");
                const std::string sku = entry.second.get<std::string>("sku");
                AddRules(sku, entry.second.get_child("rules"));
            }
            catch (const pt::ptree_error& error)
            {
                Logger().Warning(Category, "Bad scanner definition for product '", name,
                                 "': ", error.what());
            }
        }
        return true;
    }
    catch (const std::exception& error)
    {
        // Nothing may end the construction; what was filed so far stays.
        Logger().Error(Category, " Caught exception while parsing json file ", path.string(), ": ",
                       error.what());
        return false;
    }
}

void VersionScanner::AddRules(const std::string& sku, const boost::property_tree::ptree& rules)
{
    for (const pt::ptree::value_type& element : rules)
    {
        // A rule with no members, such as a plain string, {} or [], is skipped without a log line.
        if (element.second.empty())
            continue;
        // Only the first member decides the rule; later members, such as a second "regkey", are
        // ignored.
        const auto& [kind, value] = *element.second.begin();
        std::unique_ptr<VersionFinder> finder;
        // Kinds compare case-sensitively, so "File" is an unknown rule.
        if (kind == "file")
            finder = std::make_unique<FileVersionFinder>(value.data());
        else if (kind == "regkey")
        {
            std::vector<std::string> texts;
            for (const pt::ptree::value_type& text : value)
                texts.push_back(text.second.data());
            // Two texts give an empty sub-folder. Any other count warns and leaves finder null,
            // which also logs the unknown-rule warning below.
            if (texts.size() == 2 || texts.size() == 3)
                finder = std::make_unique<RegKeyVersionFinder>(
                    texts[0], texts[1], texts.size() == 3 ? texts[2] : std::string());
            else
                Logger().Warning(Category,
                                 "Missing a string in RegkeyVersionFinder definition in json '",
                                 kind, "'");
        }
        if (finder)
            finders[sku].Add(std::move(finder));
        else
            Logger().Warning(Category, "Could not add Unknown Rule '", kind, "'");
    }
    // This operator[] also creates an empty set when no rule was added, so the product still
    // counts for HasProduct.
    Logger().Info(Category, finders[sku].Count(), " scan rules to find ", sku);
}

std::pair<std::string, std::string> VersionScanner::Search(const std::string& sku)
{
    Logger().Info(Category, "Searching for ", sku);
    std::pair<std::string, std::string> result;
    // find, unlike operator[], adds no entry for an unknown SKU.
    const auto set = finders.find(sku);
    if (set != finders.end())
    {
        std::string version;
        bool found = false;
        // Find's result is not used: found alone decides, so the version may be "unknown".
        set->second.Find(version, found);
        if (found)
            result = {sku, version};
    }
    Logger().Info(Category, "Found ", result.first, "/", result.second);
    return result;
}

std::map<std::string, std::string> VersionScanner::ScanAll()
{
    Velmora::CTiming timing("Complete Scan", true);
    Logger().Info(Category, "Complete Scan");
    std::map<std::string, std::string> versions;
    // Sets with no finders report not found and are left out of the result.
    for (auto& [sku, set] : finders)
    {
        std::string version;
        bool found = false;
        set.Find(version, found);
        if (found)
            versions[sku] = version;
    }
    return versions;
}

} // namespace Velmora::UpdateManager
