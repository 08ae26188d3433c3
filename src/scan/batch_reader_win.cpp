#include "scan/batch_reader.h"

// Windows keeps the plain path; TBatchReader exists on Linux only.
bool BatchIoAvailable() { return false; }
