#pragma once

// The framework's system message queue on Linux, in place of its own backend: messages posted
// from any thread wait in a queue that the message thread dispatches, woken through an event
// descriptor; the same loop serves the descriptors the framework registers (the X connection).
// A message that cannot be posted is reported on standard output and given back.

#include <juce_events/juce_events.h>
#include <string>

namespace Velmora::Updater
{

// The system's text for an error code; empty when the system does not know the code.
std::string SystemErrorText(int errorCode);

// systemText cut to 240 bytes, then " (0x", errorCode in lower-case hexadecimal and ")";
// empty when systemText is empty.
std::string PostFailureReport(const std::string& systemText, unsigned errorCode);

// Queues message for the message thread and returns true. When it cannot be queued (the
// queue is gone, or waking the message thread fails) it writes
// "[ERROR] PostMessage Windows Failed : " and the report to standard output, keeps no
// reference to the message and returns false.
bool PostToSystemQueue(juce::MessageManager::MessageBase* message);

} // namespace Velmora::Updater
