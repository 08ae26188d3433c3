#include "archive/archive_members.h"

// The Windows build has no archive library; the command line refuses -arc there.
void WalkArchive(const ArchiveInput&, ArchiveVisitor&, const ArchiveLimits&) {}

ArchiveWalkCounts ArchiveCounts() { return {}; }

void PrepareArchiveWalks() {}
