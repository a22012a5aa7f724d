#pragma once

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

} // namespace Velmora::UpdateManager
