/* Another program of the web interface, in C, built on the helper module:
 * a disk name through the device library, and an escaped text. */
#include <stdio.h>

#include <webhelpers/storage_helpers.h>
#include <webhelpers/text_helpers.h>

/* The device library's, which refers to it. */
int USB_LES_STATUS = 0;

int main(void) {
  char disk[8] = "scsi0";
  char text[32];
  Scsi_To_Disk_Name(disk);
  Html_Escape("<b>", text);
  printf("%s %s\n", disk, text);
  return 0;
}
