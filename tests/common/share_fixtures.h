// The fixture share tables of tests/fixtures/.
#ifndef TESTS_COMMON_SHARE_FIXTURES_H
#define TESTS_COMMON_SHARE_FIXTURES_H

#include <string>

// Shares on the four volume directories (Public written with two blanks
// before "="), a USB disk's share (USBDisk1_1) and a share whose name holds
// "USB" but not "USBDisk" (USB_Backup).
const std::string kShares = FIXTURES_DIR "/shares";
// Lines that break the format: no "=", "=" first, no share directory.
const std::string kOdd = FIXTURES_DIR "/odd_shares";
const std::string kEmpty = FIXTURES_DIR "/empty_shares";

#endif
