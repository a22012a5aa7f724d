#pragma once

// Text checks shared by the Linux implementation files; not part of the platform interface.

#include <Poco/TextIterator.h>
#include <Poco/UTF8Encoding.h>
#include <string>

namespace Velmora::Platform
{

// Whether text is well-formed UTF-8, the narrow encoding of this system.
inline bool IsValidUtf8(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    Poco::TextIterator it(text, utf8);
    const Poco::TextIterator end(text);
    for (; it != end; ++it)
    {
        if (*it < 0)
            return false;
    }
    return true;
}

} // namespace Velmora::Platform
