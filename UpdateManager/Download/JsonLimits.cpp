/*
 * Guards JSON reading. Two scans over the raw text measure its nesting depth and its value count,
 * skipping what is inside strings. ReadJsonWithinLimits refuses text over MaxJsonDepth or
 * MaxJsonValues before boost's read_json parses any of it. Both scans share ForEachOutsideStrings,
 * which walks the characters with a small in-string and escape state, so brackets, commas and
 * blanks inside strings are never counted.
 */
#include "UpdateManager/Download/JsonLimits.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

namespace Velmora::UpdateManager
{

namespace
{
// Calls step with each character of text that is outside strings, the quotes that open them
// included.
template <typename Step> void ForEachOutsideStrings(const std::string& text, Step step)
{
    // inString and escaped carry over from one character to the next. An escaped quote such as \"
    // inside a string does not end it, and the closing quote is not passed to step.
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (!inString)
        {
            inString = c == '"';
            step(c);
        }
        else if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = true;
        else if (c == '"')
            inString = false;
    }
}
} // namespace

int JsonNestingDepth(const std::string& text)
{
    int depth = 0;
    int deepest = 0;
    ForEachOutsideStrings(text,
                          [&](char c)
                          {
                              // Depth rises on each opener and only the maximum is kept, so
                              // [[],[[]]] gives 3 even though the running depth ends at 0.
                              if (c == '[' || c == '{')
                                  deepest = std::max(deepest, ++depth);
                              else if (c == ']' || c == '}')
                                  --depth;
                          });
    return deepest;
}

std::size_t JsonValueCount(const std::string& text)
{
    // The outermost value, one more per comma, and the first element of every container that
    // is not empty.
    std::size_t values = 1;
    bool opened = false; // the last token opened a container
    ForEachOutsideStrings(text,
                          [&](char c)
                          {
                              if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                                  return;
                              // A non-blank token right after an opener is that container's first
                              // value, while a closer there means the container is empty. Traced
                              // on [1,[],{"a":2}]: the outer array starts the count at 1, the 1
                              // after [ adds one, the two commas add two, and the key's quote
                              // after { adds one, giving 5. The empty [] adds nothing.
                              if (opened && c != ']' && c != '}')
                                  ++values;
                              opened = c == '[' || c == '{';
                              if (c == ',')
                                  ++values;
                          });
    return values;
}

bool ReadJsonWithinLimits(const std::string& text, boost::property_tree::ptree& tree,
                          std::string& problem)
{
    // Both scans run first, so read_json, which recurses once per level, never meets text past the
    // limits. Depth is checked before count, so text over both limits reports only its depth.
    if (JsonNestingDepth(text) > MaxJsonDepth)
    {
        problem = "nested deeper than " + std::to_string(MaxJsonDepth) + " levels";
        return false;
    }
    if (JsonValueCount(text) > MaxJsonValues)
    {
        problem = "more than " + std::to_string(MaxJsonValues) + " values";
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
