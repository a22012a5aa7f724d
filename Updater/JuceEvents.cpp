// The framework's events module, compiled without its Linux messaging backend: that part is
// SystemMessageQueue.cpp. Everything else is the module's own files, included as its unity
// file includes them.

// The order is the module's own.
// clang-format off
#define JUCE_CORE_INCLUDE_NATIVE_HEADERS 1

#include <juce_events/juce_events.h>

#include <unistd.h>

#include <juce_events/messages/juce_ApplicationBase.cpp>
#include <juce_events/messages/juce_DeletedAtShutdown.cpp>
#include <juce_events/messages/juce_MessageListener.cpp>
#include <juce_events/messages/juce_MessageManager.cpp>
#include <juce_events/broadcasters/juce_ActionBroadcaster.cpp>
#include <juce_events/broadcasters/juce_AsyncUpdater.cpp>
#include <juce_events/broadcasters/juce_ChangeBroadcaster.cpp>
#include <juce_events/timers/juce_MultiTimer.cpp>
#include <juce_events/timers/juce_Timer.cpp>
#include <juce_events/interprocess/juce_InterprocessConnection.cpp>
#include <juce_events/interprocess/juce_InterprocessConnectionServer.cpp>
#include <juce_events/interprocess/juce_ConnectedChildProcess.cpp>
#include <juce_events/interprocess/juce_NetworkServiceDiscovery.cpp>
#include <juce_events/native/juce_ScopedLowPowerModeDisabler.cpp>
// clang-format on
