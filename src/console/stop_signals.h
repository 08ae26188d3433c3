#pragma once

#include <string_view>

// SIGTERM and SIGHUP (the stop signals) end a scan the way ESC does, and the process then ends
// by the signal, so that its caller sees how it ended. Nothing of it exists on systems without
// these signals: there the functions do nothing and tell of no signal.

/// From now on the first stop signal is only noted; a second one restores the terminal
/// attributes that standard input had at this call and ends the process at once by its
/// default action. A signal that the process was started with ignored stays ignored. Main
/// thread, once, before any worker starts.
void CatchStopSignals();

/// True once a stop signal has arrived. Any thread; one atomic load.
bool StopSignalCaught();

/// The name of the stop signal that arrived first ("SIGTERM", "SIGHUP"); empty when none did.
std::string_view StopSignalName();

/// When a stop signal has arrived: restores the terminal attributes and ends the process by
/// that signal with its default action. Returns only when none has arrived.
void EndByStopSignal();
