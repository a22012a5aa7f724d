#include "UpdateManager/Download/JsonLimits.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

namespace Velmora::UpdateManager
{

int JsonNestingDepth(const std::string& text)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    return deepest;
}

bool ReadJsonWithinLimits(const std::string& text, boost::property_tree::ptree& tree,
                          std::string& problem)
{
    if (JsonNestingDepth(text) > MaxJsonDepth)
    {
        problem = "nested deeper than " + std::to_string(MaxJsonDepth) + " levels";
        return false;
    }
    try
    {
        std::istringstream in(text);
        boost::property_tree::read_json(in, tree);
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        problem = error.what();
        return false;
    }
    return true;
}

} // namespace Velmora::UpdateManager
