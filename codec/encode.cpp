// The encoding pipeline: decorrelation (default or alternative path), zero
// zones, the zigzag fold, entropy coding and the container.
#include <algorithm>
#include <memory>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/encode.h"

#include "alternative/alternative.h"
#include "alternative/fast_codec.h"
#include "decorrelation/decorrelate.h"
#include "entropy/bits.h"
#include "entropy/entropy_coder.h"
#include "entropy/symbol_mapping.h"
#include "parallel/thread_pool.h"
#include "rwc/codec.h"
#include "zerozone/zero_zone.h"

namespace {

// Level 1 writes the coded set itself: its planes are constants and its
// stream 3 is stored as it is, so the zero-zone stage and the entropy coder
// have nothing to do.
EncodeStatus EncodeFast(Image& image, EncodeObserver& observer, CompressedFile& file, CompressedFileParts& out) {
  std::unique_ptr<StreamSet> coded = FastEncode(image, kAltFastLevel);
  if (!coded) return EncodeStatus::kOutOfMemory;
  file.flags |= kFlagFileCheck;
  observer.StageFinished(EncodeStage::kDecorrelation);
  observer.StageFinished(EncodeStage::kZeroZones);
  observer.StageFinished(EncodeStage::kEntropyCoding);
  file.rangeBytes = MakeRangeBytes(GetMinRGB(image), GetMaxRGB(image), false);
  file.coded = std::move(*coded);
  ComposeCompressedFile(std::move(file), out, nullptr);
  return EncodeStatus::kOk;
}

EncodeStatus Encode(Image& image, const EncodeOptions& options, CompressedFileParts& out) {
  EncodeObserver silent;
  EncodeObserver& observer = options.observer ? *options.observer : silent;
  if (!IsValidImage(&image)) return EncodeStatus::kInvalidImage;
  if (options.level < 0 || options.level > kAltMaxLevel) return EncodeStatus::kInvalidLevel;

  CompressedFile file;
  file.flags = SourceFormatFlags(image.source);
  file.width = image.width;
  file.height = image.height;

  // Worker threads for the stages; they start with the first split.
  std::unique_ptr<ThreadPool> ownPool;
  ThreadPool* pool = options.pool;
  const int threads = EncoderThreads(options.threads, static_cast<int64_t>(image.width) * image.height);
  if (!pool && threads != 1) {
    ownPool = std::make_unique<ThreadPool>(threads);
    pool = ownPool.get();
  }

  if (options.level == kAltFastLevel) return EncodeFast(image, observer, file, out);

  // Levels 1 to 9 may return the default path's set for an image where it
  // is the smallest; the file is then a level-0 file.
  std::unique_ptr<StreamSet> set = options.level == 0
                                       ? DecorrelateImage(image, observer, nullptr, nullptr, pool)
                                       : AlternativeDecorrelate(image, options.level, pool);
  if (!set) return EncodeStatus::kDecorrelationFailed;
  // Files of the alternative path end with a CRC-32.
  if (IsAlternativeAuxiliary((*set)[3])) file.flags |= kFlagFileCheck;
  observer.StageFinished(EncodeStage::kDecorrelation);
  const bool single = set->singleChannel;
  // The range bytes: minimum and maximum of channel 0, or the three minima and
  // the three maxima, of the image as coded.
  file.rangeBytes = MakeRangeBytes(GetMinRGB(image), GetMaxRGB(image), single);
  // Pixels the caller lets go (3 bytes each) are freed at once on one
  // thread, else unmapped on a thread of their own while the rest is coded
  // (with the workers running, unmapping takes about a millisecond on 15
  // threads), joined when this function is left. With three threads or
  // more they first hold the zero zones' map (their pages are there
  // already); on two the zone stage would then hold the peak.
  PixelBuffer pixels;
  if (options.releasePixels) pixels.swap(image.pixels);
  const bool scratch = pool && pool->Size() > 2;
  std::jthread releaser;
  auto release = [&] {
    if (pool && pool->Size() > 1 && !pixels.empty()) {
      try {
        releaser = std::jthread([freed = std::move(pixels)]() mutable { PixelBuffer().swap(freed); });
      } catch (const std::system_error&) {
        // No thread: the pixels went with the lambda, freed here.
      }
    }
    PixelBuffer().swap(pixels);
  };
  if (!scratch) release();
  const size_t auxBefore = set->Size(3);
  CodeZeroZones(*set, image.width, image.height, observer, pool,
                std::span<uint8_t>(reinterpret_cast<uint8_t*>(pixels.data()), pixels.size() * sizeof(Pixel)));
  if (set->Size(3) > auxBefore) file.flags |= kFlagAuxiliaryGrew;
  if (scratch) release();

  uint8_t zigzag[256];
  BuildZigzagTable(zigzag);
  // The fold, all pieces of all planes in one pass on the pool; each piece
  // is counted for the entropy coder while it is at hand.
  constexpr int64_t kPiece = kCountPiece;
  const int planes = single ? 1 : 3;
  int64_t pieces[3] = {};
  StreamPieceCounts counts;
  for (int i = 0; i < planes; ++i) {
    pieces[i] = (static_cast<int64_t>(set->Size(i)) + kPiece - 1) / kPiece;
    counts.stream[i].resize(static_cast<size_t>(pieces[i]));
  }
  ParallelFor(pool, pieces[0] + pieces[1] + pieces[2], [&](int64_t item, int) {
    int i = 0;
    for (; item >= pieces[i]; ++i) item -= pieces[i];
    const int64_t begin = item * kPiece;
    const int64_t n = std::min(kPiece, static_cast<int64_t>(set->Size(i)) - begin);
    TranslateBytes((*set)[i].data() + begin, n, zigzag);
    CountBytes((*set)[i].data() + begin, n, counts.stream[i][static_cast<size_t>(item)].data());
  });
  observer.StageFinished(EncodeStage::kZeroZones);

  std::unique_ptr<StreamSet> coded = EntropyEncode(*set, observer, pool, &counts);
  if (!coded) return EncodeStatus::kEntropyCodingFailed;
  observer.StageFinished(EncodeStage::kEntropyCoding);
  set.reset();

  file.coded = std::move(*coded);
  CompressedFileParts parts;
  ComposeCompressedFile(std::move(file), parts, pool);
  out = std::move(parts);
  return EncodeStatus::kOk;
}

}  // namespace

int EncoderThreads(int requested, int64_t pixels) {
  const int64_t threads = requested < 1 ? AvailableCores() : requested;
  if (pixels < 1) return static_cast<int>(threads);
  return static_cast<int>(std::clamp<int64_t>(pixels / kEncoderPixelsPerThread, 1, threads));
}

const char* EncodeStatusText(EncodeStatus status) {
  switch (status) {
    case EncodeStatus::kOk: return "no error";
    case EncodeStatus::kInvalidImage: return "invalid image";
    case EncodeStatus::kInvalidLevel: return "coding level outside 0 to 9";
    case EncodeStatus::kDecorrelationFailed: return "the decorrelator could not code the image";
    case EncodeStatus::kEntropyCodingFailed: return "a stream is too long for the format";
    case EncodeStatus::kOutOfMemory: return "out of memory";
  }
  return "unknown error";
}

EncodeStatus EncodeImageParts(Image& image, const EncodeOptions& options, CompressedFileParts& out) {
  try {
    return Encode(image, options, out);
  } catch (const std::bad_alloc&) {
    return EncodeStatus::kOutOfMemory;
  }
}

EncodeStatus EncodeImage(Image& image, const EncodeOptions& options, EncodedFile& out) {
  try {
    CompressedFileParts parts;
    const EncodeStatus status = Encode(image, options, parts);
    if (status != EncodeStatus::kOk) return status;
    EncodedFile result;
    parts.AppendTo(result.bytes);
    result.headerLength = parts.headerLength;
    out = std::move(result);
    return EncodeStatus::kOk;
  } catch (const std::bad_alloc&) {
    return EncodeStatus::kOutOfMemory;
  }
}
