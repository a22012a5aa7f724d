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
// and as many as "total" says; then the first element is the release. It is read where it is
// in the answer, never copied, so the answer must outlive this.
class ResourcesAnswer
{
public:
    explicit ResourcesAnswer(const boost::property_tree::ptree& answer);
    explicit ResourcesAnswer(const boost::property_tree::ptree&& answer) = delete;

    void Parse(const boost::property_tree::ptree& answer);
    bool IsValid() const { return valid; }
    // The release; an empty tree when the answer is not valid.
    const boost::property_tree::ptree& GetResource() const;
    // What is wrong with an answer that is not valid, in words.
    const std::string& GetProblem() const { return problem; }

private:
    bool valid = false;
    std::string problem;
    const boost::property_tree::ptree* resource = nullptr;
};

} // namespace Velmora::UpdateManager
