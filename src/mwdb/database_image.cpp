#include "mwdb/database_image.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/file_io.h"
#include "core/replace_file.h"

namespace {

constexpr char kMagic[16] = "quolm index v1\n";
constexpr uint64_t kByteOrder = 0x0102030405060708;
// A creation date is one line of a database, at most this long.
constexpr uint32_t kLongestDate = 4096;

// What comes before the index's own image: what it was made for, and the checksum of the rest.
struct ImageHeader {
  char magic[sizeof kMagic];
  uint64_t byte_order;
  FileKey database;
  uint64_t image_bytes;
  uint32_t image_crc;
  uint32_t date_bytes;
};

uint32_t Crc(uint32_t crc, const void* data, size_t length) {
  const auto* bytes = static_cast<const Bytef*>(data);
  while (length > 0) {
    const auto piece = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, bytes, piece));
    bytes += piece;
    length -= piece;
  }
  return crc;
}

bool HeaderFits(const ImageHeader& header, const FileKey& database, int64_t file_size) {
  return std::memcmp(header.magic, kMagic, sizeof kMagic) == 0 &&
         header.byte_order == kByteOrder && header.database == database &&
         header.date_bytes <= kLongestDate &&
         static_cast<uint64_t>(file_size) ==
             sizeof header + uint64_t{header.date_bytes} + header.image_bytes;
}

}  // namespace

std::string DatabaseImagePath(const std::string& database_path) {
  return database_path + ".index";
}

bool LoadDatabaseImage(const std::string& image_path, const FileKey& database, TMwdbIndex& index,
                       std::string& creation_date) {
  ReadOnlyFile file;
  FileStatus status;
  FileKey own_key;
  // Never through a link: the index is only ever written as a file of its own, and the file
  // read must be the one found under its name.
  if (file.OpenRegular(image_path, EntryType::GuardedRegular, status) != OpenOutcome::Opened ||
      !RootTrustProblem(status).empty() ||
      !TakeFileKey(image_path, EntryType::Regular, own_key) ||
      FileIdentity{own_key.device, own_key.inode} != status.identity) {
    return false;
  }
  file.ReadAsOwnData();
  ImageHeader header;
  if (file.ReadAt(0, &header, sizeof header) != sizeof header ||
      !HeaderFits(header, database, status.size)) {
    return false;
  }
  std::string date(header.date_bytes, '\0');
  int64_t offset = sizeof header;
  if (file.ReadAt(offset, date.data(), date.size()) != static_cast<int64_t>(date.size())) {
    return false;
  }
  offset += static_cast<int64_t>(date.size());
  uint32_t crc = Crc(0, nullptr, 0);
  const auto read = [&](void* buffer, size_t length) {
    if (file.ReadAt(offset, buffer, length) != static_cast<int64_t>(length)) return false;
    offset += static_cast<int64_t>(length);
    crc = Crc(crc, buffer, length);
    return true;
  };
  if (!index.ReadImage(read, header.image_bytes)) return false;
  if (crc != header.image_crc) {
    index.Clear();
    return false;
  }
  creation_date = std::move(date);
  return true;
}

bool SaveDatabaseImage(const std::string& image_path, const FileKey& database,
                       const TMwdbIndex& index, const std::string& creation_date) {
  if (creation_date.size() > kLongestDate) return false;
  ImageHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.byte_order = kByteOrder;
  header.database = database;
  header.image_crc = Crc(0, nullptr, 0);
  header.date_bytes = static_cast<uint32_t>(creation_date.size());
  // The checksum leads the image, so the image is gone over twice: once to sum it, once to write.
  index.WriteImage([&header](std::string_view piece) {
    header.image_crc = Crc(header.image_crc, piece.data(), piece.size());
    header.image_bytes += piece.size();
    return true;
  });
  ReplacingFile file;
  std::string error;
  return file.Open(image_path, error) &&
         file.Write(std::string_view(reinterpret_cast<const char*>(&header), sizeof header),
                    error) &&
         file.Write(creation_date, error) &&
         index.WriteImage([&](std::string_view piece) { return file.Write(piece, error); }) &&
         file.Commit(error);
}
