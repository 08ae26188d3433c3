#pragma once

class TMwdbDB;

/// Scans Settings.TargetDir with Settings.ThreadCount workers against database, then prints
/// the abort lines and the statistics. A log that cannot be written stops the scan and is
/// thrown. Every worker has ended when this returns or throws, so database may be freed
/// afterwards. From its start a stop signal stops the scan as ESC does (see
/// console/stop_signals.h); ending the process by it is left to the caller.
void RunScan(const TMwdbDB& database);
