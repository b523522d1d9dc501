// Operations the program takes from the device support library.
#ifndef PLATFORM_DEVICE_LIB_H
#define PLATFORM_DEVICE_LIB_H

#ifdef __cplusplus
extern "C" {
#endif

// Stores into `*value` the integer of the IPC store that `group` and `item`
// select; stores nothing when it has none. The state of the SC check is
// group 13, item 1.
int LIB_Get_IPC_int(int group, int item, int *value);

// Removes the end-of-line characters (CR, LF) at the end of `line` in place.
int LIB_Clean_End_Character(char *line);

// Returns the disk channel code: 1 to 6 name a population of the two disk
// channels; any other value means none is known.
int LIB_Get_DEV_Channel(void);

// The device library's status word. The library refers to it and does not
// define it: every program that links the library defines it (this one in
// cgi/cgi_main.cpp), and the linker exports it for the library.
// storage_helpers.h declares it too, for the image's other programs.
extern int USB_LES_STATUS;  // NOLINT(readability-redundant-declaration)

#ifdef __cplusplus
}
#endif

#endif
