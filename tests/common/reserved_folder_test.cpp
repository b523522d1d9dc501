// Is_Reserved_Folder on every reserved path and on near misses.
#include "storage_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The device's reserved folder names, as its file services create them.
const char *const kNames[] = {"Nas_Prog",
                              ".AppleDouble",
                              ".AppleDB",
                              ".DS_Store",
                              ".bin",
                              ".AppleDesktop",
                              "Network Trash Folder",
                              "lost+found",
                              "Ajaxpf",
                              ".!@#$recycle",
                              ".!@$mmc"};

// Eleven names on each of the volumes a to d make 44 paths, so a name added to kNames must raise
// the total checked at the end.
TEST(IsReservedFolder, AllFortyFourPaths) {
  int reserved = 0;
  for (const char letter : {'a', 'b', 'c', 'd'}) {
    for (const char *name : kNames) {
      // The std::string comes first because a bare literal plus a char would be pointer
      // arithmetic.
      const std::string path =
          std::string("/mnt/HD/HD_") + letter + "2/" + name;
      SCOPED_TRACE(path);
      EXPECT_EQ(Is_Reserved_Folder(path.c_str()), 1);
      reserved += Is_Reserved_Folder(path.c_str());
    }
  }
  EXPECT_EQ(reserved, 44);
}

// A path counts only as a whole, byte for byte: other case, a doubled or trailing slash, a "." or
// ".." step or a file below the folder gives 0, even where the file system would reach the same
// place.
TEST(IsReservedFolder, NearMisses) {
  // Starts with a complete reserved path, so a comparison that stopped at the name's length would
  // accept it.
  const std::string long_path =
      "/mnt/HD/HD_a2/Nas_Prog" + std::string(200, 'x');
  for (const std::string &path : std::initializer_list<std::string>{
           "/mnt/HD/HD_a2/Nas_Prog/app",
           "/mnt/HD/HD_b2/.AppleDouble/",
           "/mnt/HD/HD_a2",
           "/mnt/HD/HD_a2/",
           "/mnt/HD/HD_e2/Nas_Prog",
           "/mnt/HD/HD_A2/Nas_Prog",
           "/mnt/HD/HD_a3/Nas_Prog",
           "/mnt/HD/HD_a2/nas_prog",
           "/mnt/HD/HD_a2/LOST+FOUND",
           "/mnt/HD/HD_a2/.!@$recycle",
           "/mnt/HD/HD_a2/.!@#$mmc",
           "/mnt/HD/HD_a2//Nas_Prog",
           "/mnt/HD/HD_a2XNas_Prog",
           "/mnt/HD/HD_a2/./Nas_Prog",
           "/mnt/HD/HD_a2/../HD_a2/Nas_Prog",
           "/mnt/HD/HD_a2/Network Trash",
           "/mnt/USB/HD_a2/Nas_Prog",
           "mnt/HD/HD_a2/Nas_Prog",
           "",
           long_path,
       }) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Is_Reserved_Folder(path.c_str()), 0);
  }
  // The correct spellings of two names cut short or altered above are still accepted.
  EXPECT_EQ(Is_Reserved_Folder("/mnt/HD/HD_c2/Network Trash Folder"), 1);
  EXPECT_EQ(Is_Reserved_Folder("/mnt/HD/HD_d2/.!@$mmc"), 1);
}

}  // namespace
