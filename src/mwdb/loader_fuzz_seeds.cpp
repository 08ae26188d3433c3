// Writes the seed corpus of the loader fuzz target: a few valid scrambled databases, the database
// texts themselves and the images of their indexes, one file each, into the directory given as
// the only argument.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mwdb/database.h"
#include "mwdb/format.h"

// Where an image keeps the number of bits of its hash slots: after its layout and entry count.
constexpr size_t kSlotBitsOffset = 16;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::string magic(kMagicLine);
  const std::string record =
      "Demo.Dropper.A|733|464C457F|7C3D9E0A5B11F2E4|A8E2F05C3B7D6E19|"
      "6f1ed002ab5595859014ebf0951522d9b5c8a2e1";
  const std::vector<std::string> texts = {
      magic + "\n2026-01-15\n" + record + "\n",
      magic + "\r\n2026-01-15\r\n" + record + "|extra\r\n[Clean]" + record + "\r\n",
      magic + "\n\n\"Quoted|\"\"Name\"\"\"| -5|1122334455|b|C|" + std::string(40, 'f') + "|\n",
      magic + "\n2026\nA|12a|Z|1FFFFFFFFFFFFFFFF||x\nshort|1|2\n   \n" + record,
      magic + "\r2026\r" + record + "\r",
  };
  int written = 0;
  for (const std::string& text : texts) {
    const std::string base = std::string(argv[1]) + "/seed" + std::to_string(written++);
    std::string error;
    if (!WriteDatabaseFile(base + ".mwdb", text, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::ofstream(base + ".txt", std::ios::binary) << text;
    TMwdbDB database;
    database.LoadFromText(text);
    std::string image;
    database.WriteImage([&image](std::string_view piece) {
      image.append(piece);
      return true;
    });
    std::ofstream(base + ".image", std::ios::binary) << image;
    // The same image claiming far more hash slots than its count allows.
    image[kSlotBitsOffset + 2] = 4;
    std::ofstream(base + "-slots.image", std::ios::binary) << image;
  }
  return 0;
}
