#include "mwdb/database_image.h"

#include <algorithm>
#include <bit>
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
  uint64_t image_checksum;
  uint32_t date_bytes;
  uint32_t unused = 0;
};

// A checksum over the image at memory speed (a CRC took a third of the load): four lanes of
// 64-bit words over 32-byte strides, each word multiplied in. Not cryptographic: the trust rules
// leave only damage to catch (a flipped bit, a torn or mixed write), and any such damage changes
// it. The same bytes give the same value however they are cut into pieces.
class ImageChecksum {
 public:
  void Add(const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    total_ += length;
    if (pending_ > 0) {
      const size_t taken = std::min(length, kStride - pending_);
      std::memcpy(stride_ + pending_, bytes, taken);
      pending_ += taken;
      bytes += taken;
      length -= taken;
      if (pending_ < kStride) return;
      Mix(stride_);
      pending_ = 0;
    }
    for (; length >= kStride; bytes += kStride, length -= kStride) Mix(bytes);
    std::memcpy(stride_, bytes, length);
    pending_ = length;
  }

  uint64_t Value() const {
    uint64_t value = total_ * kPrime1;
    for (const uint64_t lane : lanes_) value = Round(value ^ Round(0, lane), 0) * kPrime1;
    for (size_t i = 0; i < pending_; ++i) value = Round(value, stride_[i]);
    return value ^ value >> 29;
  }

 private:
  static constexpr size_t kStride = 32;
  static constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
  static constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;

  static uint64_t Round(uint64_t lane, uint64_t word) {
    lane += word * kPrime2;
    return std::rotl(lane, 31) * kPrime1;
  }

  void Mix(const unsigned char* stride) {
    for (size_t lane = 0; lane < 4; ++lane) {
      uint64_t word;
      std::memcpy(&word, stride + 8 * lane, sizeof word);
      lanes_[lane] = Round(lanes_[lane], word);
    }
  }

  uint64_t lanes_[4] = {kPrime1, kPrime2, ~kPrime1, ~kPrime2};
  unsigned char stride_[kStride] = {};
  size_t pending_ = 0;
  uint64_t total_ = 0;
};

// The image begins on a page of its own, after the header and the date, so that its entries can
// be mapped.
uint64_t ImageOffset(uint32_t date_bytes) {
  constexpr uint64_t kPage = 4096;
  return (sizeof(ImageHeader) + date_bytes + kPage - 1) / kPage * kPage;
}

bool HeaderFits(const ImageHeader& header, const FileKey& database, int64_t file_size) {
  return std::memcmp(header.magic, kMagic, sizeof kMagic) == 0 &&
         header.byte_order == kByteOrder && header.database == database &&
         header.date_bytes <= kLongestDate &&
         static_cast<uint64_t>(file_size) ==
             ImageOffset(header.date_bytes) + header.image_bytes;
}

// The image's bytes, each summed as it is taken: read, or mapped and then summed in place
// before anything is written over them.
class FileImageSource : public ImageSource {
 public:
  FileImageSource(const ReadOnlyFile& file, int64_t offset) : file_(file), offset_(offset) {}

  bool Read(void* buffer, size_t length) override {
    if (file_.ReadAt(offset_, buffer, length) != static_cast<int64_t>(length)) return false;
    offset_ += static_cast<int64_t>(length);
    checksum_.Add(buffer, length);
    return true;
  }

  PageBlock Map(size_t length, size_t room, size_t alignment) override {
    void* const block = file_.MapCopy(offset_, length, room, alignment);
    if (block == nullptr) return {};
    offset_ += static_cast<int64_t>(length);
    checksum_.Add(block, length);
    return PageBlock::Adopt(block, room);
  }

  uint64_t Checksum() const { return checksum_.Value(); }

 private:
  const ReadOnlyFile& file_;
  int64_t offset_;
  ImageChecksum checksum_;
};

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
  // The date, then nothing but the zeros up to the image.
  const size_t image_offset = ImageOffset(header.date_bytes);
  std::string date(image_offset - sizeof header, '\0');
  if (file.ReadAt(sizeof header, date.data(), date.size()) != static_cast<int64_t>(date.size()) ||
      date.find_first_not_of('\0', header.date_bytes) != std::string::npos) {
    return false;
  }
  date.resize(header.date_bytes);
  FileImageSource source(file, static_cast<int64_t>(image_offset));
  if (!index.ReadImage(source, header.image_bytes)) return false;
  if (source.Checksum() != header.image_checksum) {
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
  header.date_bytes = static_cast<uint32_t>(creation_date.size());
  // The checksum leads the image, so the image is gone over twice: once to sum it, once to write.
  ImageChecksum checksum;
  index.WriteImage([&](std::string_view piece) {
    checksum.Add(piece.data(), piece.size());
    header.image_bytes += piece.size();
    return true;
  });
  header.image_checksum = checksum.Value();
  const std::string padding(ImageOffset(header.date_bytes) - sizeof header - creation_date.size(),
                            '\0');
  ReplacingFile file;
  std::string error;
  return file.Open(image_path, error) &&
         file.Write(std::string_view(reinterpret_cast<const char*>(&header), sizeof header),
                    error) &&
         file.Write(creation_date, error) && file.Write(padding, error) &&
         index.WriteImage([&](std::string_view piece) { return file.Write(piece, error); }) &&
         file.CommitUnflushed(error);
}
