// rwc: the batch encoder. Each argument is one token; see app/command_line.h.
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/encoder_app.h"
#include "platform/console_platform.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A fixed mmap threshold: glibc otherwise raises it to the size of every
  // large block freed (the image's pixels, freed after the decorrelation),
  // after which the planes and stream buffers of that size come from the
  // threads' heaps and stay resident once freed (3 MB more at the peak of a
  // 3 MP photograph on 15 threads). Blocks of 4 MiB and more are mapped.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
  InstallInterruptCleanup();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return RunEncoderBatch(args);
}
