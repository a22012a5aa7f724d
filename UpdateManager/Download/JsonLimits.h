#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <string>

namespace Velmora::UpdateManager
{

// The largest JSON text the program reads (answers and definition files alike), and its
// deepest nesting: the JSON reader recurses once per level.
constexpr std::size_t MaxJsonSize = 8 * 1024 * 1024;
constexpr int MaxJsonDepth = 256;

// Deepest nesting of arrays and objects in text, strings skipped.
int JsonNestingDepth(const std::string& text);

// Reads text as JSON into tree, refusing it first when it is nested deeper than MaxJsonDepth.
// False, with the problem in words, when it is refused or is not JSON. The caller bounds the
// size while it gathers the text.
bool ReadJsonWithinLimits(const std::string& text, boost::property_tree::ptree& tree,
                          std::string& problem);

} // namespace Velmora::UpdateManager
