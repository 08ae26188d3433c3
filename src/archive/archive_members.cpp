#include "archive/archive_members.h"

#include "core/display.h"

namespace {

constexpr uint32_t kZipLocalHeader = 0x04034B50;  // "PK\3\4"
constexpr uint32_t kZipSplitMarker = 0x08074B50;  // "PK\7\8": a split zip's first volume
constexpr uint32_t kXzPrefix = 0x587A37FD;        // FD "7zX"
constexpr int64_t kTarBlockBytes = 512;

// A plain tar is whole blocks: a header, maybe data, and two blocks of zeros at its end.
bool MayBePlainTar(int64_t size) {
  return size >= 2 * kTarBlockBytes && size % kTarBlockBytes == 0;
}

std::string PrintableMemberName(std::string_view name) {
  std::string printable;
  printable.reserve(name.size());
  for (const char c : name) {
    if (c == '/' && (printable.empty() || printable.back() == '/')) continue;
    printable.push_back(c);
  }
  return printable;
}

}  // namespace

bool MayBeArchive(const FileFingerprint& fingerprint) {
  const uint32_t prefix = fingerprint.Prefix;
  return prefix == kZipLocalHeader || prefix == kZipSplitMarker || prefix == kXzPrefix ||
         (prefix & 0xFFFFFF) == 0x088B1F ||
         (prefix & 0xFFFFFF) == 0x685A42 || MayBePlainTar(fingerprint.Size);
}

std::string MemberDisplayName(const std::string& archive_path, std::span<const std::string> names) {
  std::string printed = DisplayPath(archive_path);
  for (const std::string& name : names) {
    printed.append("//").append(DisplayText(PrintableMemberName(name)));
  }
  return printed;
}
