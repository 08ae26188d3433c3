#include "act/quarantine.h"

#include <utility>

#include "console/console.h"
#include "core/display.h"
#include "core/platform.h"
#include "core/run_settings.h"
#include "core/scan_counters.h"
#include "mwdb/files.h"

std::mutex QuarantineLock;
PinnedDirectory QuarantineDirectory;

namespace {

// Longer extensions are taken for part of the name (a dot in running text, say).
constexpr size_t kLongestKeptExtension = 16;

bool CannotStandInAName(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F;
}

// How many bytes of text fit into limit without cutting a UTF-8 character.
size_t FittingBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t fitting = limit;
  while (fitting > 0 && (static_cast<unsigned char>(text[fitting]) & 0xC0) == 0x80) --fitting;
  return fitting;
}

void ReportFailure(std::string_view what, const std::string& path, const std::string& target) {
  if (!Settings.ShowErrors) return;
  std::string line = "  [!] ";
  line.append(what).append(DisplayPath(path));
  if (!target.empty()) line.append(" -> ").append(DisplayPath(target));
  PrintLine(line);
}

void Delete(const MatchedFile& file, const std::string& path, ScanCounters& counters) {
  if (file.Remove()) {
    ++counters.Deleted;
    return;
  }
  ++counters.Errors;
  ReportFailure("delete failed: ", path, {});
}

std::string TargetPath(const std::string& name) {
  std::string target = Settings.QuarantineDir;
  if (target.empty() || target.back() != kPathSeparator) target.push_back(kPathSeparator);
  return target + name;
}

enum class Placement { Placed, NameTaken, Failed };

// Offers place() the wanted name, then its numbered forms, until one is not taken; place()
// itself finds a name taken, so that no entry that appears under a name after a look at it is
// ever written through or replaced. target is the path of the last name offered.
template <class Place>
bool PlaceUnderFreeName(const std::string& wanted, std::string& target, Place place) {
  for (unsigned number = 0; number <= kLastNameNumber; ++number) {
    const std::string name = NumberedName(wanted, number);
    target = TargetPath(name);
    const Placement placement = place(name);
    if (placement != Placement::NameTaken) return placement == Placement::Placed;
  }
  return false;
}

bool CopyToFreeName(const MatchedFile& file, const std::string& wanted, std::string& target) {
  const ReadOnlyFile source = file.Open();
  if (!source.IsOpen()) {
    target = TargetPath(wanted);
    return false;
  }
  return PlaceUnderFreeName(wanted, target, [&source](const std::string& name) {
    switch (CopyFileData(source, QuarantineDirectory, name)) {
      case CopyOutcome::Copied:
        QuarantineDirectory.MakePrivate(name);
        return Placement::Placed;
      case CopyOutcome::TargetExists:
        return Placement::NameTaken;
      case CopyOutcome::Failed:
        break;
    }
    return Placement::Failed;
  });
}

// A renamed file keeps its mode and owner, unlike a copy, which is created private; it is made
// private once in place (a copy too, for the group a directory may pass on).
bool RenameToFreeName(const MatchedFile& file, const std::string& wanted) {
  std::string target;
  return PlaceUnderFreeName(wanted, target, [&file](const std::string& name) {
    switch (file.RenameTo(QuarantineDirectory, name)) {
      case RenameOutcome::Renamed:
        QuarantineDirectory.MakePrivate(name);
        return Placement::Placed;
      case RenameOutcome::TargetExists:
        return Placement::NameTaken;
      case RenameOutcome::Failed:
        break;
    }
    return Placement::Failed;
  });
}

void Copy(const MatchedFile& file, const std::string& path, const std::string& wanted,
          ScanCounters& counters) {
  std::string target;
  if (CopyToFreeName(file, wanted, target)) {
    ++counters.Copied;
    return;
  }
  ++counters.Errors;
  ReportFailure("copy failed: ", path, target);
}

// A rename keeps the file's identity and costs nothing; across file systems it fails and the
// file is copied, then removed, but only once the whole copy is on disk.
void Move(const MatchedFile& file, const std::string& path, const std::string& wanted,
          ScanCounters& counters) {
  if (RenameToFreeName(file, wanted)) {
    ++counters.Moved;
    return;
  }
  std::string target;
  if (!CopyToFreeName(file, wanted, target)) {
    ++counters.Errors;
    ReportFailure("move failed: ", path, target);
    return;
  }
  if (file.Remove()) {
    ++counters.Moved;
    return;
  }
  ++counters.Errors;
  ReportFailure("moved copy but source delete failed: ", path, {});
}

// name (the signature part) with as much of source_name as fits into limit.
std::string FittedName(std::string name, std::string_view source_name, size_t limit) {
  if (name.size() + source_name.size() <= limit) return name.append(source_name);

  const size_t dot = source_name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0 &&
                             source_name.size() - dot <= kLongestKeptExtension;
  const std::string_view extension = has_extension ? source_name.substr(dot) : "";
  if (name.size() + extension.size() < limit) {
    const std::string_view stem = source_name.substr(0, source_name.size() - extension.size());
    const size_t room = limit - name.size() - extension.size();
    return name.append(stem.substr(0, FittingBytes(stem, room))).append(extension);
  }
  name.append(source_name);
  name.resize(FittingBytes(name, limit));
  return name;
}

}  // namespace

std::string QuarantineName(std::string_view signature_name, std::string_view source_name,
                           MatchKind kind, size_t limit) {
  std::string name(signature_name);
  for (char& c : name) {
    if (CannotStandInAName(c)) c = '_';
  }
  name.append(kind == MatchKind::Variant ? ".Variant." : ".");
  name = FittedName(std::move(name), source_name, limit);
  KeepToSystemNameRules(name);
  return name;
}

void QuarantineAction(const std::string& path, const FileIdentity& identity,
                      std::string_view signature_name, MatchKind kind, ScanCounters& counters) {
  if (Settings.Act == Action::ActionNone) return;
  const MatchedFile file(path, identity);
  if (Settings.Act == Action::ActionDelete) {
    Delete(file, path, counters);
    return;
  }
  // Room is left for the largest number that a taken name may need.
  const size_t limit = QuarantineDirectory.NameLimit() - kNameNumberBytes;
  const std::string wanted = QuarantineName(signature_name, SourceName(path), kind, limit);
  std::lock_guard<std::mutex> hold(QuarantineLock);
  if (Settings.Act == Action::ActionCopy) {
    Copy(file, path, wanted, counters);
  } else {
    Move(file, path, wanted, counters);
  }
}
