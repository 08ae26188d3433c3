#pragma once

class TMwdbDB;

/// Switches on the run's services: the progress-line flag, the ignored interrupt key, the
/// highest open-file limit and, with -log, the log file. False after printing why the log could
/// not be created.
bool StartServices();

/// Locates and loads the signature database into database (with -maxheur also its loose
/// index) and prints the start-up lines. False after printing that it cannot be loaded.
bool LoadDatabase(TMwdbDB& database);
