/*
 * Measures how deeply JSON arrays and objects nest in one pass, skipping everything inside
 * strings, so the depth can be checked against MaxJsonDepth.
 */
#include "UpdateManager/JsonLimits.h"

#include <algorithm>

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
            // Inside a string a backslash escapes the next character, so \" neither ends the
            // string nor lets later brackets count.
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

} // namespace Velmora::UpdateManager
