// Another program of the web interface, in C++, built on the helper module
// through its CMake package: a disk name through the device library, and
// an escaped text.
#include <webhelpers/storage_helpers.h>
// The bare form works too.
#include <text_helpers.h>

#include <cstdio>

// The device library's, which refers to it; C linkage from the header.
int USB_LES_STATUS = 0;

int main() {
  char disk[8] = "scsi0";
  char text[32];
  Scsi_To_Disk_Name(disk);
  Html_Escape("<b>", text);
  std::printf("%s %s\n", disk, text);
  return 0;
}
