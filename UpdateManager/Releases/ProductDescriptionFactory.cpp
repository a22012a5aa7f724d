/*
 * Reads one release description from a property tree into a ProductData, and turns version texts
 * into comparable numbers. Create checks the SKU first, then reads required keys with get, whose
 * missing-key or bad-data exception is caught and printed; optional keys fall back to empty text,
 * and size falls back to 0. VersionToNumber packs up to four 16-bit parts into one 64-bit value,
 * so plain integer comparison orders versions.
 */
#include "UpdateManager/Releases/ProductDescriptionFactory.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iostream>
#include <vector>

namespace Velmora::UpdateManager
{
namespace
{

using boost::property_tree::ptree;

std::string OptionalText(const ptree& resource, const char* path)
{
    // A missing key path gives empty text instead of throwing.
    return resource.get(path, std::string());
}

// "size" as an unsigned 64-bit decimal number, 0 when it is missing or not wholly a number.
// The tree's reader would take "-250" as 2^64 - 250; a negative size counts as not given.
std::uint64_t ReadSize(const ptree& resource)
{
    const boost::optional<std::string> text = resource.get_optional<std::string>("size");
    // The text is read only to find a minus sign; the second read converts, and value_or turns
    // text that is not wholly a number into 0.
    if (!text || text->find('-') != std::string::npos)
        return 0;
    return resource.get_optional<std::uint64_t>("size").value_or(0);
}

} // namespace

bool ProductDescriptionFactory::Create(const std::string& sku, std::string localVersion,
                                       const ptree& resource, ProductData& out) const
{
    try
    {
        // An answer for another product is the caller's to report.
        if (resource.get<std::string>("product_sku") != sku)
            return false;
        out.sku = sku;
        out.localVersion = std::move(localVersion);
        out.name = resource.get<std::string>("name");
        out.url = resource.get<std::string>("permalink");
        out.latestVersion = resource.get<std::string>("version");
        out.productPage = OptionalText(resource, "links.product_page.href");
        // A missing product page link falls back to resources_site_link, which is required:
        // without it ptree_bad_path is thrown and Create returns false.
        if (out.productPage.empty())
            out.productPage = resource.get<std::string>("resources_site_link");
        out.platformMinVersion = OptionalText(resource, "platform_min_version");
        out.platformMaxVersion = OptionalText(resource, "platform_max_version");
        out.platformDisplayVersion = OptionalText(resource, "platform_display_version");
        out.size = ReadSize(resource);
        out.checksum = OptionalText(resource, "checksum");
        return true;
    }
    catch (const boost::property_tree::ptree_bad_path& error)
    {
        std::cout << error.what() << std::endl;
    }
    catch (const boost::property_tree::ptree_bad_data& error)
    {
        std::cout << error.what() << std::endl;
    }
    return false;
}

std::uint64_t VersionToNumber(const std::string& version)
{
    std::vector<std::string> parts;
    boost::algorithm::split(parts, version, boost::algorithm::is_any_of("."));
    // Empty text or a single part such as "7" is no version, so the result is 0.
    if (parts.size() < 2)
        return 0;
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < 4; ++i)
    {
        std::uint16_t value = 0;
        if (i < parts.size())
        {
            // lexical_cast would read "-1" as 65535, ranking it above every real part.
            if (!parts[i].empty() && parts[i].front() == '-')
                return 0;
            // An empty or non-numeric part, or one above 65535, fails the conversion, and the
            // whole version reads as 0.
            if (!boost::conversion::try_lexical_convert(parts[i], value))
                return 0;
        }
        number = (number << 16) | value;
    }
    return number;
}

} // namespace Velmora::UpdateManager
