#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "container/container.h"
#include "container/stream_set.h"
#include "decorrelation/alternative.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/decorrelate.h"
#include "entropy/entropy_coder.h"
#include "entropy/symbol_mapping.h"
#include "image/raw_image.h"
#include "platform/platform.h"
#include "zerozone/zero_zone.h"

namespace {

class QuietPlatform final : public Platform {
 public:
  void MessageBox(std::string_view, unsigned) override {}
  bool CreateProgressWindow() override { return false; }
  void SetProgressCaption(std::string_view) override {}
  void SendProgressMessage(unsigned, uint32_t, uint32_t) override {}
  void DestroyProgressWindow() override {}
  void BroadcastWindowMessage(std::string_view) override {}
  int64_t ClockMs() override { return 0; }
};

std::string g_workDir;

void RemoveWorkDir() {
  std::error_code ignored;
  std::filesystem::remove_all(g_workDir, ignored);
}

}  // namespace

void PrepareFuzzProcess() {
  // The folder is removed when the process exits normally.
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  static QuietPlatform quiet;
  SetPlatform(&quiet);
  g_pProgressDlg = nullptr;
  g_pProgressBar = nullptr;
  g_bShowUI = 0;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rwc-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) std::abort();
  g_workDir = pattern;
  std::atexit(RemoveWorkDir);
}

bool EncodeImageToMemory(Image& image, std::vector<uint8_t>& out, int level) {
  out.clear();
  uint8_t flags = image.source != 0 ? kFlagFromBitmap : 0;
  // A batch at a level above 0 never runs the default stage, so it codes
  // three planes; this process may have run it for an earlier input.
  if (level != 0) g_bSingleChannel = 0;
  std::unique_ptr<StreamSet> set = level == 0 ? DecorrelateImage(image) : AlternativeDecorrelate(image, level);
  if (!set) return false;
  const int32_t auxBefore = static_cast<int32_t>(set->Size(3));
  CodeZeroZones(*set, image.width, image.height);
  if (static_cast<int32_t>(set->Size(3)) > auxBefore) flags |= kFlagAuxiliaryGrew;

  uint8_t zigzag[256];
  BuildZigzagTable(zigzag);
  const bool single = g_bSingleChannel != 0;
  for (int i = 0; i < (single ? 1 : 3); ++i)
    TranslateBytes((*set)[i].data(), static_cast<int64_t>(set->Size(i)), zigzag);

  std::unique_ptr<StreamSet> coded = EntropyEncode(*set);
  if (!coded) return false;

  const uint8_t* minRGB = GetMinRGB(image);
  const uint8_t* maxRGB = GetMaxRGB(image);
  AppendFileHeader(out, flags, image.width, image.height, kCompressedType, single ? 2 : 6);
  if (single) {
    out.push_back(minRGB[0]);
    out.push_back(maxRGB[0]);
  } else {
    out.insert(out.end(), minRGB, minRGB + 3);
    out.insert(out.end(), maxRGB, maxRGB + 3);
  }
  AppendStreamSet(*coded, out);
  return true;
}
