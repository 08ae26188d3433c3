#pragma once

class TMwdbDB;

/// Scans Settings.TargetDir with Settings.ThreadCount workers against database, then prints
/// the abort lines and the statistics. A log that cannot be written stops the scan and is
/// thrown. Every worker has ended when this returns or throws, so database may be freed
/// afterwards.
void RunScan(const TMwdbDB& database);
