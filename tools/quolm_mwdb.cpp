// quolm-mwdb: builds, inspects and checks signature database files.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_io.h"
#include "core/paths.h"
#include "core/text.h"
#include "mwdb/database.h"
#include "mwdb/database_reader.h"
#include "mwdb/database_writer.h"
#include "mwdb/fingerprint.h"
#include "mwdb/format.h"
#include "mwdb/record_line.h"
#include "mwdb/text_lines.h"
#include "version.h"

namespace {

constexpr std::string_view kProgram = "quolm-mwdb";

constexpr std::string_view kUsage =
    "usage: quolm-mwdb COMMAND ARGUMENTS\n"
    "\n"
    "  record NAME FILE...     print the record line of each file under signature NAME\n"
    "  pack TEXT_FILE OUT_FILE compress and scramble TEXT_FILE as it is into a database file\n"
    "  unpack DB_FILE          print the text of a database file\n"
    "  create OUT_FILE [--date YYYY-MM-DD] [--drop-bad-lines] RECORD_FILE...\n"
    "                          write a database of the record lines in the files\n"
    "                          (- reads standard input; the date defaults to today);\n"
    "                          fails on a bad line unless told to leave such lines out\n"
    "  check DB_FILE           load a database as the scanner does and report every\n"
    "                          record line that is dropped, has a field read as 0 or\n"
    "                          a digest that never matches; fails when there is one\n"
    "  generate COUNT OUT_FILE [--seed N]\n"
    "                          write a database of COUNT made-up records for benchmarks\n"
    "                          (every 16th shares the fingerprint of the one before)\n"
    "  -h, --help              print this text\n"
    "  --version               print the version and the build date\n";

using Arguments = std::vector<std::string>;

int Fail(std::string_view message) {
  std::cerr << kProgram << ": " << message << '\n';
  return 1;
}

int UsageError(std::string_view command_usage) {
  return Fail(std::string("usage: quolm-mwdb ").append(command_usage));
}

// Why a path that should name a readable file does not.
std::string MissingFileReason(const std::string& path) {
  if (DirectoryExists(path)) return "'" + path + "' is a directory";
  if (!FileExists(path)) return "'" + path + "' not found";
  return "";
}

// The whole content of path, or of standard input for "-".
std::optional<std::string> ReadInput(const std::string& path) {
  if (path == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // A directory opens as a stream on Linux and would read as empty.
  if (DirectoryExists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

int FailToRead(const std::string& path) {
  std::string reason = MissingFileReason(path);
  return Fail(reason.empty() ? "cannot read '" + path + "'" : reason);
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

// A name holding "|" or starting with a double quote is written as a quoted field.
std::string NameField(std::string_view name) {
  if (name.find('|') == name.npos && !name.starts_with('"')) return std::string(name);
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + '"';
}

std::optional<std::string> RecordLine(const std::string& name_field, const std::string& path) {
  FileFingerprint fingerprint;
  if (!ComputeFingerprint(path, fingerprint)) return std::nullopt;
  std::string sha1 = FileSha1Hex(path);
  if (sha1.empty()) return std::nullopt;
  char numbers[80];
  std::snprintf(numbers, sizeof numbers, "|%lld|%08X|%016llX|%016llX|",
                static_cast<long long>(fingerprint.Size), static_cast<unsigned>(fingerprint.Prefix),
                static_cast<unsigned long long>(fingerprint.HeadHash),
                static_cast<unsigned long long>(fingerprint.TailHash));
  return name_field + numbers + sha1;
}

std::string RecordFailure(const std::string& path) {
  if (std::string reason = MissingFileReason(path); !reason.empty()) return reason;
  ReadOnlyFile file;
  FileStatus status;
  if (file.Open(path) && file.Status(status)) {
    if (!status.regular) return "'" + path + "' is not a regular file";
    if (status.size == 0) return "'" + path + "' is empty";
  }
  return "cannot read '" + path + "'";
}

int Record(const Arguments& args) {
  if (args.size() < 2) return UsageError("record NAME FILE...");
  if (args[0].empty() || HasLineBreak(args[0])) {
    return Fail("record: the name must be non-empty and on one line");
  }
  const std::string name_field = NameField(args[0]);
  int exit_code = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& path = args[i];
    if (std::optional<std::string> line = RecordLine(name_field, path)) {
      std::cout << *line << '\n';
      continue;
    }
    exit_code = Fail("record: " + RecordFailure(path));
  }
  return exit_code;
}

// Streams the text into the database piece by piece: a text of a gigabyte is never held.
int Pack(const Arguments& args) {
  if (args.size() != 2) return UsageError("pack TEXT_FILE OUT_FILE");
  const std::string& path = args[0];
  std::ifstream file;
  if (path != "-") {
    // A directory opens as a stream on Linux and would read as empty.
    if (!DirectoryExists(path)) file.open(path, std::ios::binary);
    if (!file) return FailToRead(path);
  }
  std::istream& in = path == "-" ? std::cin : file;
  DatabaseWriter writer;
  std::string error;
  if (!writer.Open(args[1], error)) return Fail("cannot write '" + args[1] + "': " + error);
  std::string piece(4 * 1024 * 1024, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const std::string_view read(piece.data(), static_cast<size_t>(in.gcount()));
    if (!writer.Write(read, error)) return Fail("cannot write '" + args[1] + "': " + error);
  }
  if (in.bad()) return FailToRead(path);
  if (!writer.Commit(error)) return Fail("cannot write '" + args[1] + "': " + error);
  return 0;
}

// What a user running as root is told about a file that the loader refuses.
std::string RefusalReason(const std::string& path, const std::string& refusal) {
  return "'" + path + "' is refused when run as root: " + refusal +
         "; make it root's and not writable by group or others (chown root, chmod go-w)";
}

// Why the file at path does not load, as far as the text tells. Read as the loader reads it, in
// pieces with no line held longer than the loader holds one, and given up as soon as the first
// line cannot be the magic line.
std::string LoadFailure(const std::string& path) {
  if (std::string reason = MissingFileReason(path); !reason.empty()) return reason;
  MagicLineMatcher magic;
  bool first_line_ended = false;
  bool no_magic_line = false;
  LineSplitter splitter(kLongestLine);
  size_t lines = 0;
  const auto count = [&lines](std::string_view) { ++lines; };
  const auto take = [&](std::string_view piece) {
    if (!first_line_ended) {
      const size_t line_feed = piece.find('\n');
      magic.Feed(piece.substr(0, line_feed));
      first_line_ended = line_feed != std::string_view::npos;
      no_magic_line = magic.Failed() || (first_line_ended && !magic.Matched());
      if (no_magic_line) return false;
    }
    splitter.Feed(piece, count);
    return true;
  };
  std::string refusal;
  const bool read = StreamDatabaseText(path, take, refusal);
  if (!refusal.empty()) return RefusalReason(path, refusal);
  if (no_magic_line) return "'" + path + "' has no magic line";
  if (!read) {
    return "'" + path + "' is not a valid database stream (unreadable, corrupt or another key)";
  }
  if (!magic.Matched()) return "'" + path + "' has no magic line";
  splitter.Finish(count);
  if (lines < 2) return "'" + path + "' has no date line";
  return "'" + path + "' does not load";
}

int Unpack(const Arguments& args) {
  if (args.size() != 1) return UsageError("unpack DB_FILE");
  std::string text;
  std::string refusal;
  if (!ReadDatabaseText(args[0], text, refusal)) return Fail(LoadFailure(args[0]));
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  return 0;
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
  return date;
}

// A real calendar day written YYYY-MM-DD: the form a database's date line is read in.
bool IsCalendarDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {};
  int* part = parts;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) {
      ++part;
    } else if (text[i] >= '0' && text[i] <= '9') {
      *part = *part * 10 + (text[i] - '0');
    } else {
      return false;
    }
  }
  return std::chrono::year_month_day(std::chrono::year(parts[0]),
                                     std::chrono::month(static_cast<unsigned>(parts[1])),
                                     std::chrono::day(static_cast<unsigned>(parts[2])))
      .ok();
}

std::string Join(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

// The digest field is compared as text with a lower-case hex SHA-1; anything else never matches.
bool IsDigest(std::string_view field) {
  uint8_t digest[20];
  return HexDecodeLower(field, digest);
}

// What loading makes of a record line that it does not keep as written: empty for a sound
// record and for a blank line, which the loader passes over.
std::string RecordProblem(const ::RecordLine& record) {
  const RecordDiagnosis diagnosis = DiagnoseRecordLine(record);
  if (diagnosis.dropped) return diagnosis.reason.empty() ? "" : "dropped: " + diagnosis.reason;
  if (!diagnosis.zero_fields.empty()) return "read as 0: " + Join(diagnosis.zero_fields);
  if (!IsDigest(record.Sha1())) {
    return "never matches: the digest is not 40 lower-case hex digits";
  }
  return "";
}

struct CreateRequest {
  std::string out_file;
  std::string date;
  bool drop_bad_lines = false;
  Arguments record_files;
};

std::optional<CreateRequest> ParseCreate(const Arguments& args) {
  if (args.empty()) return std::nullopt;
  CreateRequest request{args[0], Today(), false, {}};
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--drop-bad-lines") {
      request.drop_bad_lines = true;
    } else if (args[i] != "--date") {
      request.record_files.push_back(args[i]);
    } else if (++i < args.size()) {
      request.date = args[i];
    } else {
      return std::nullopt;
    }
  }
  if (request.record_files.empty()) return std::nullopt;
  return request;
}

// Writes the record lines of one input through writer, each bad one reported with its number
// and left out of what is written; returns how many were bad and counts the records kept. The
// lines go out in pieces, so that a large input is never copied whole.
size_t WriteRecords(const std::string& path, std::string_view records, bool drop_bad_lines,
                    DatabaseWriter& writer, size_t& kept) {
  constexpr size_t kPieceBytes = 4 * 1024 * 1024;
  std::string piece;
  std::string error;  // a failed write shows at Commit, which then writes nothing
  size_t bad = 0;
  size_t number = 0;
  LineCutter cutter(records);
  for (size_t start = 0; start < records.size();) {
    const LineCut cut = cutter.Cut(start);
    start = cut.next;
    ++number;
    const ::RecordLine record(cut.line);
    if (const std::string problem = RecordProblem(record); !problem.empty()) {
      ++bad;
      std::cerr << kProgram << ": create: " << (path == "-" ? "standard input" : "'" + path + "'")
                << " line " << number << ": " << problem
                << (drop_bad_lines ? " (left out)" : "") << '\n';
      continue;
    }
    if (!record.Blank()) ++kept;
    // Lines are copied as they are; a file without a final line end still ends its last line.
    piece.append(cut.line).push_back('\n');
    if (piece.size() >= kPieceBytes) {
      writer.Write(piece, error);
      piece.clear();
    }
  }
  writer.Write(piece, error);
  return bad;
}

int Create(const Arguments& args) {
  std::optional<CreateRequest> request = ParseCreate(args);
  if (!request) {
    return UsageError("create OUT_FILE [--date YYYY-MM-DD] [--drop-bad-lines] RECORD_FILE...");
  }
  if (!IsCalendarDate(request->date)) {
    return Fail("create: the date must be a calendar date YYYY-MM-DD, not '" + request->date +
                "'");
  }
  DatabaseWriter writer;
  std::string error;
  if (!writer.Open(request->out_file, error)) {
    return Fail("cannot write '" + request->out_file + "': " + error);
  }
  writer.Write(std::string(kMagicLine) + '\n' + request->date + '\n', error);
  size_t bad = 0;
  size_t kept = 0;
  for (const std::string& path : request->record_files) {
    std::optional<std::string> records = ReadInput(path);
    if (!records) return FailToRead(path);
    bad += WriteRecords(path, *records, request->drop_bad_lines, writer, kept);
  }
  if (bad > 0 && !request->drop_bad_lines) {
    return Fail("create: " + std::to_string(bad) +
                " bad line(s), no database written (--drop-bad-lines leaves them out)");
  }
  if (kept == 0) return Fail("create: no record line in the input, no database written");
  if (!writer.Commit(error)) return Fail("cannot write '" + request->out_file + "': " + error);
  return 0;
}

// Prints every record line that the loader drops or reads a field of as 0, reading the file
// again as the loader does, in pieces; returns their number, or none when it cannot be read.
std::optional<int> ReportProblemLines(const std::string& path) {
  LineSplitter lines(kLongestLine);
  size_t number = 0;
  int problems = 0;
  const auto report = [&number, &problems](std::string_view line) {
    if (++number <= 2) return;
    const std::string problem = RecordProblem(::RecordLine(line));
    if (problem.empty()) return;
    std::cout << "line " << number << ": " << problem << '\n';
    ++problems;
  };
  std::string refusal;
  const bool read = StreamDatabaseText(
      path,
      [&lines, &report](std::string_view piece) {
        lines.Feed(piece, report);
        return true;
      },
      refusal);
  if (!read) return std::nullopt;
  lines.Finish(report);
  return problems;
}

int Check(const Arguments& args) {
  if (args.size() != 1) return UsageError("check DB_FILE");
  const std::string& path = args[0];
  if (std::string reason = MissingFileReason(path); !reason.empty()) return Fail(reason);

  TMwdbDB database;
  auto start = std::chrono::steady_clock::now();
  if (!database.LoadFromFile(path)) {
    return Fail(database.Refusal().empty() ? LoadFailure(path)
                                           : RefusalReason(path, database.Refusal()));
  }
  std::chrono::duration<double> load_time = std::chrono::steady_clock::now() - start;
  const int32_t count = database.Count();
  const std::string date = database.CreationDate();
  // The index is not needed for the line report; freeing it keeps the peak at the load's.
  database.Clear();

  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", load_time.count());
  std::cout << "database: " << path << '\n'
            << "entries: " << count << '\n'
            << "created: " << date << '\n'
            << "load time: " << seconds << " s\n";

  const std::optional<int> problems = ReportProblemLines(path);
  if (!problems) return Fail("'" + path + "' changed while being checked");
  std::cout << "problem lines: " << *problems << '\n';
  return *problems == 0 ? 0 : 1;
}

// splitmix64: a fixed seed gives the same database on every machine.
class SyntheticRandom {
 public:
  explicit SyntheticRandom(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// Records shaped like real ones: a family name and a number, sizes spread from 64 bytes to
// 16 MiB, random hashes and digests; every 16th record is a variant of the one before (same
// fingerprint, another digest), so that buckets of two entries occur.
void AppendSyntheticRecords(uint64_t first, uint64_t count, SyntheticRandom& random,
                            std::string& text) {
  char line[160];
  int64_t size = 0;
  uint64_t prefix = 0, head = 0, tail = 0;
  for (uint64_t number = first; number < first + count; ++number) {
    if (number % 16 != 15) {
      size = int64_t{64} << (random.Next() % 19);
      size += static_cast<int64_t>(random.Next() % static_cast<uint64_t>(size));
      prefix = random.Next() & 0xFFFFFFFFu;
      head = random.Next();
      tail = random.Next();
    }
    const uint64_t d0 = random.Next(), d1 = random.Next(), d2 = random.Next();
    const int length = std::snprintf(
        line, sizeof line, "Bench.Synth.%08llu|%lld|%08llX|%016llX|%016llX|%016llx%016llx%08llx\n",
        static_cast<unsigned long long>(number), static_cast<long long>(size),
        static_cast<unsigned long long>(prefix), static_cast<unsigned long long>(head),
        static_cast<unsigned long long>(tail), static_cast<unsigned long long>(d0),
        static_cast<unsigned long long>(d1), static_cast<unsigned long long>(d2 & 0xFFFFFFFFu));
    text.append(line, static_cast<size_t>(length));
  }
}

int Generate(const Arguments& args) {
  constexpr std::string_view kGenerateUsage = "generate COUNT OUT_FILE [--seed N]";
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--seed")) {
    return UsageError(kGenerateUsage);
  }
  const std::optional<int64_t> count = ParseDecimalExact(args[0]);
  const std::optional<int64_t> seed = args.size() == 4 ? ParseDecimalExact(args[3]) : 1;
  if (!count || *count < 0 || *count > INT32_MAX || !seed) return UsageError(kGenerateUsage);
  SyntheticRandom random(static_cast<uint64_t>(*seed));
  DatabaseWriter writer;
  std::string error;
  if (!writer.Open(args[1], error)) return Fail("cannot write '" + args[1] + "': " + error);
  std::string text = std::string(kMagicLine) + "\n2026-01-15\n";
  constexpr uint64_t kPieceRecords = 65536;
  for (uint64_t first = 0; first < static_cast<uint64_t>(*count); first += kPieceRecords) {
    AppendSyntheticRecords(first, std::min(kPieceRecords, static_cast<uint64_t>(*count) - first),
                           random, text);
    if (!writer.Write(text, error)) return Fail("cannot write '" + args[1] + "': " + error);
    text.clear();
  }
  if (!writer.Write(text, error) || !writer.Commit(error)) {
    return Fail("cannot write '" + args[1] + "': " + error);
  }
  return 0;
}

int Dispatch(std::string_view command, const Arguments& args) {
  if (command == "record") return Record(args);
  if (command == "pack") return Pack(args);
  if (command == "unpack") return Unpack(args);
  if (command == "create") return Create(args);
  if (command == "check") return Check(args);
  if (command == "generate") return Generate(args);
  std::cerr << kProgram << ": unknown command '" << command << "'\n\n" << kUsage;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc < 2) {
    std::cerr << kUsage;
    return 1;
  }
  std::string_view command = argv[1];
  if (command == "-h" || command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "--version") {
    std::cout << kProgram << ' ' << kVersion << ' ' << kBuildDate << '\n';
    return 0;
  }
  return Dispatch(command, Arguments(argv + 2, argv + argc));
}
