#include "UpdateManager/UpdateManager.h"

#include "Common/Log.h"
#include "Common/Timing.h"
#include "UpdateManager/HttpDownloadClient.h"
#include "UpdateManager/ProductDescriptionFactory.h"
#include "UpdateManager/ResourcesAnswer.h"

namespace Velmora::UpdateManager
{
namespace
{
CLog& Log()
{
    return *CSingleton<CLog>::GetInstance();
}
} // namespace

UpdateManager::UpdateManager(const std::string& /*scannerPath*/, const std::string& resourcesServer)
    : server(resourcesServer)
{
    Log().Info("update_manager", " Initialize UpdateManager");
}

std::map<std::string, ProductData>
UpdateManager::ProcessProductInfo(const std::map<std::string, std::string>& localVersions) const
{
    CTiming timing("ProcessProductInfo", true);
    Log().Info("update_manager", " Getting descriptions for all products");

    std::map<std::string, ProductData> products;
    for (const auto& [sku, localVersion] : localVersions)
    {
        ProductData& data = products[sku];
        data.sku = sku;
        data.localVersion = localVersion;
    }
    if (!queryServer)
        return products;

    HttpDownloadClient client;
    for (const auto& [sku, localVersion] : localVersions)
    {
        const std::string url = server + BuildResourcesPath(sku, "windows", "latest");
        boost::property_tree::ptree answer;
        if (!client.GetJson(url, answer))
        {
            if (client.GetStatus() == HttpDownloadStatus::NoAnswer)
            {
                Log().Error("update_manager", " Could not connect to resources server.");
                break;
            }
            Log().Error("update_manager", " Could not get product information for ", sku,
                        ": invalid response (no response or invalid json format");
            continue;
        }
        const ResourcesAnswer resources(answer);
        if (!resources.IsValid())
        {
            Log().Warning("update_manager", " Could not get product information for ", sku,
                          ": invalid resource data");
            continue;
        }
        ProductData data;
        if (ProductDescriptionFactory().Create(sku, localVersion, resources.GetResource(), data))
            products[sku] = data;
        else
            Log().Warning("update_manager", " Could not get product information for ", sku,
                          ": invalid description data");
    }
    return products;
}

} // namespace Velmora::UpdateManager
