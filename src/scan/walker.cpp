#include "scan/walker.h"

#include "console/console.h"
#include "console/stop_signals.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/run_settings.h"
#include "mwdb/queue.h"

namespace {

// The directories being walked, innermost first; lives on the recursion's stack.
struct OpenDirectory {
  FileIdentity identity;
  const OpenDirectory* parent;
};

bool IsOnWalkPath(const OpenDirectory* open, const FileIdentity& identity) {
  for (; open != nullptr; open = open->parent) {
    if (open->identity == identity) return true;
  }
  return false;
}

bool IsDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// dir is absolute and normalised, so the full path of an entry is its child path unless a "\"
// is in it (a separator to AbsolutePath): the per-entry normalisation is taken only then.
// False once the walk must end: ESC was pressed, or the queue was closed under it (a worker
// hit an error that ends the run), so that nothing more is listed for nobody to scan.
bool Walk(const std::string& dir, bool dir_has_backslash, const OpenDirectory* parent,
          TMwdbStringQueue& queue) {
  if (ScanAborted) return false;
  DirectoryListing listing(dir);
  if (!listing.IsOpen()) return true;
  const OpenDirectory self{listing.Identity(), parent};
  if (IsOnWalkPath(parent, self.identity)) return true;

  std::string child = dir;
  if (child.back() != kPathSeparator) child.push_back(kPathSeparator);
  const size_t prefix_length = child.size();
  while (listing.Next()) {
    if (EscPressed() || StopSignalCaught()) {
      ScanAborted = true;
      queue.Cancel();
      return false;
    }
    const std::string_view name = listing.Name();
    if (IsDotOrDotDot(name)) continue;
    const EntryKind kind = listing.Kind();
    if (kind == EntryKind::Undescribed) continue;

    child.resize(prefix_length);
    child.append(name);
    const bool has_backslash = dir_has_backslash || name.find('\\') != std::string_view::npos;
    const std::string full_path = has_backslash ? AbsolutePath(child) : std::string();
    const std::string& shown = has_backslash ? full_path : child;
    if (kind == EntryKind::Directory) {
      ShowProgress(shown + kPathSeparator);
      if (!Walk(child, has_backslash, &self, queue)) return false;
    } else {
      ShowProgress(shown);
      if (!queue.Push(shown)) return false;
    }
  }
  return true;
}

}  // namespace

void WalkDirectory(const std::string& dir, TMwdbStringQueue& queue) {
  Walk(dir, dir.find('\\') != std::string::npos, nullptr, queue);
}
