#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <string>

namespace Velmora::UpdateManager
{

// The largest JSON text the program reads (answers and definition files alike), its deepest
// nesting (the JSON reader recurses once per level) and its most values (each costs the tree
// some 300 bytes; a release description holds a few dozen).
constexpr std::size_t MaxJsonSize = 8 * 1024 * 1024;
constexpr int MaxJsonDepth = 256;
constexpr std::size_t MaxJsonValues = 10'000;

// Deepest nesting of arrays and objects in text, strings skipped.
int JsonNestingDepth(const std::string& text);

// How many values a JSON text holds, counted as the tree holds them: the outermost value and
// every element and member, however deep.
std::size_t JsonValueCount(const std::string& text);

// Reads text as JSON into tree, refusing it first when it is nested deeper than MaxJsonDepth or
// holds more than MaxJsonValues values.
// False, with the problem in words, when it is refused or is not JSON. The caller bounds the
// size while it gathers the text.
bool ReadJsonWithinLimits(const std::string& text, boost::property_tree::ptree& tree,
                          std::string& problem);

} // namespace Velmora::UpdateManager
