#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

namespace Velmora::UpdateManager
{

// "/api/resources/soft/" + sku + "/" + platform + "/" + selector, each text percent-encoded
// as one path segment so that it cannot change the path (plain texts stay as they are).
std::string BuildResourcesPath(const std::string& sku, const std::string& platform,
                               const std::string& selector);

// The envelope of one resources answer: valid when "resources" holds at least one element
// and as many as "total" says; then the first element is kept.
class ResourcesAnswer
{
public:
    explicit ResourcesAnswer(const boost::property_tree::ptree& answer);

    void Parse(const boost::property_tree::ptree& answer);
    bool IsValid() const { return valid; }
    const boost::property_tree::ptree& GetResource() const { return resource; }
    // What is wrong with an answer that is not valid, in words.
    const std::string& GetProblem() const { return problem; }

private:
    bool valid = false;
    std::string problem;
    boost::property_tree::ptree resource;
};

} // namespace Velmora::UpdateManager
