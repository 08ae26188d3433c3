/*
 * Brings the run up before the scan. StartServices sets the progress flag, the ignored interrupt
 * key, the open-file limit and the optional log. LoadDatabase then finds and loads the database,
 * builds the extra structures the settings ask for and prints the start-up summary.
 */
#include "app/startup.h"

#include <string>
#include <system_error>

#include "app/command_line.h"
#include "archive/archive_members.h"
#include "console/console.h"
#include "core/display.h"
#include "core/file_io.h"
#include "core/paths.h"
#include "core/run_settings.h"
#include "core/text.h"
#include "mwdb/database.h"

namespace {

void PrintStartupLines(const TMwdbDB& database, const std::string& database_path) {
  const std::string created = database.CreationDate();
  PrintLine("Database : " + DisplayPath(database_path));
  PrintLine("Entries  : " + FormatCount(database.Count()) +
            ", Created: " + (created.empty() ? "(unknown)" : created));
  PrintLine("Scanning : [" + DisplayPath(Settings.TargetDir) + "] with " +
            FormatCount(Settings.ThreadCount) + " threads");
  const std::string variants = Settings.Heuristics ? " + variants" : "";
  // ActionNone prints no action line; the others add " + variants" when heuristics are on.
  switch (Settings.Act) {
    case Action::ActionNone:
      break;
    case Action::ActionDelete:
      PrintLine("Action   : delete exact matches" + variants);
      break;
    case Action::ActionCopy:
      PrintLine("Action   : copy matches" + variants + " to " +
                DisplayPath(Settings.QuarantineDir));
      break;
    case Action::ActionMove:
      PrintLine("Action   : move matches" + variants + " to " +
                DisplayPath(Settings.QuarantineDir));
      break;
  }
  PrintLine("");
}

}  // namespace

bool StartServices() {
  Settings.ProgressEnabled = TerminalSupportsEscapes();
  IgnoreInterruptKey();
  RaiseOpenFileLimit();
  if (!Settings.WriteLog) return true;
  try {
    OpenLog();
  } catch (const std::system_error& error) {
    WriteDirect(std::string("[!] Error: ") + error.what());
    return false;
  }
  return true;
}

bool LoadDatabase(TMwdbDB& database) {
  // The carriage return lets the first start-up line overwrite this one on a terminal.
  WriteRaw("Loading DB... \r");
  const std::string path = FindDataFile("virscan.mwdb");
  if (!database.LoadFromFile(path)) {
    // An empty refusal means the file could not be loaded at all. A non-empty one is the reason
    // the database was refused, printed with the kRootOwnershipFix text after it.
    if (database.Refusal().empty()) {
      WriteDirect("[!] Error: cannot load " + DisplayPath(path));
    } else {
      WriteDirect("[!] Error: refusing database " + DisplayPath(path) + ": " + database.Refusal() +
                  "; " + std::string(kRootOwnershipFix));
    }
    return false;
  }
  // Runs only after a successful load: the loose index only with MaxHeuristics, the member sets
  // and archive walks only with Archives.
  if (Settings.MaxHeuristics) database.BuildLooseIndex();
  if (Settings.Archives) {
    database.BuildMemberSets();
    PrepareArchiveWalks();
  }
  PrintStartupLines(database, path);
  return true;
}
