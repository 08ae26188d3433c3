#pragma once

#include <string>

class TMwdbStringQueue;

/// Walks dir depth-first on the calling thread, showing each entry on the progress line and
/// pushing every entry that is not a directory into queue. On ESC sets ScanAborted and cancels
/// the queue. Skips unreadable directories silently and never enters a directory twice on its
/// own path (link cycles).
void WalkDirectory(const std::string& dir, TMwdbStringQueue& queue);
