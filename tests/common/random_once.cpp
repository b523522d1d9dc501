// Prints one Get_Random_Number of a fresh process.
#include "text_helpers.h"

#include <cstdio>

int main() {
  std::printf("%d\n", Get_Random_Number());
  return 0;
}
