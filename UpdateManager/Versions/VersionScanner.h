#pragma once

// Versions: finds each installed product's version from the rules of a scanner definition
// file (program files' version resources, registry values naming their folders). Hands the
// local versions to the manager, which asks the resources server for the latest releases.

#include "UpdateManager/Versions/VersionFinderSet.h"

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <map>
#include <string>
#include <utility>

namespace Velmora::UpdateManager
{

// Tells which version of a product is installed here, from the rules of a scanner definition
// file: a JSON object whose "scanner" array lists products, each with "name", "sku" and
// "rules"; each rule is an object whose one member is a "file" path or a "regkey" array of
// two or three texts (key with value name, file name, optional sub-folder).
// Takes no locks; the table is filled only while the constructor loads the file.
class VersionScanner
{
public:
    // Loads the definition file at path (empty: nothing is loaded). Never throws: a bad file
    // is logged and loads as far as it could.
    explicit VersionScanner(const boost::filesystem::path& path);

    // Reads the definition file and fills the table. False, with no products, when the file
    // is missing, unreadable, not JSON, or larger or deeper nested than an answer may be.
    bool Load(const boost::filesystem::path& path);
    // Builds the finders of one product entry's "rules" and files them under sku.
    void AddRules(const std::string& sku, const boost::property_tree::ptree& rules);

    // (sku, local version) when the product's file was found (the version is "unknown" when
    // none could be read); two empty texts otherwise.
    std::pair<std::string, std::string> Search(const std::string& sku);
    // SKU to local version for every product whose file was found.
    std::map<std::string, std::string> ScanAll();

    bool IsLoaded() const { return loaded; }
    bool HasProduct(const std::string& sku) const { return finders.count(sku) != 0; }

private:
    std::map<std::string, VersionFinderSet> finders;
    bool loaded = false;
};

} // namespace Velmora::UpdateManager
