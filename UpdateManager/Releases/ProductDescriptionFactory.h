#pragma once

#include "UpdateManager/Releases/ProductData.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <string>

namespace Velmora::UpdateManager
{

// Turns one release description of the resources web API into a ProductData.
class ProductDescriptionFactory
{
public:
    virtual ~ProductDescriptionFactory() = default;

    // Fills out from resource when its "product_sku" equals sku; localVersion is stored
    // unchanged. False when the SKU differs (silently) or a required key is missing (its
    // description is printed on standard output); out may then hold some fields already.
    virtual bool Create(const std::string& sku, std::string localVersion,
                        const boost::property_tree::ptree& resource, ProductData& out) const;
};

// A version text as a number that orders versions: 16 bits per part, the first part highest,
// parts after the fourth ignored. 0 when the text is no usable version.
std::uint64_t VersionToNumber(const std::string& version);

} // namespace Velmora::UpdateManager
