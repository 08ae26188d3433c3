#include "console/stop_signals.h"

// The system sends neither signal; Ctrl+C ends the run by its usual effect.

void CatchStopSignals() {}

bool StopSignalCaught() { return false; }

std::string_view StopSignalName() { return {}; }

void EndByStopSignal() {}
