/*
 * Defines the run's single settings instance and the walk's abort flag.
 */
#include "core/run_settings.h"

RunSettings Settings;
bool ScanAborted = false;
