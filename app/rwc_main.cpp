// rwc: the batch encoder. The driver is not built yet; the program only says so.
#include <cstdio>

int main() {
  std::fputs("rwc: the encoder's driver is not built yet\n", stderr);
  return 1;
}
