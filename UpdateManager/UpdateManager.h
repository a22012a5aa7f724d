#pragma once

#include "UpdateManager/ProductData.h"

#include <map>
#include <string>

namespace Velmora::UpdateManager
{

// Brings products up to date: finds their latest releases on the resources server.
// Runs everything on the calling thread.
class UpdateManager
{
public:
    // server: the resources server, e.g. a host name without scheme; request URLs begin with it.
    UpdateManager(const std::string& scannerPath, const std::string& server);
    virtual ~UpdateManager() = default;

    void SetQueryServer(bool query) { queryServer = query; }

    // The latest release of each SKU (mapped to its local version), one record per SKU;
    // a SKU whose query failed keeps only its SKU and local version.
    std::map<std::string, ProductData>
    ProcessProductInfo(const std::map<std::string, std::string>& localVersions) const;

private:
    std::string server;
    bool queryServer = true;
};

} // namespace Velmora::UpdateManager
