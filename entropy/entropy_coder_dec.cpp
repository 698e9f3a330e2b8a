// The decoding side of the entropy coder.
#include "entropy/entropy_coder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "entropy/bits.h"
#include "entropy/parameter_stream.h"
#include "entropy/prefix_code.h"
#include "entropy/symbol_mapping.h"
#include "entropy/zero_run.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"

using namespace entropy_layout;

namespace {

// A prefix-coded stream with its header read: the payload, its decoding
// table and, when the stream ranks its symbols, the symbol of every rank.
struct PrefixStream {
  std::span<const uint8_t> payload;
  PrefixDecodeTable table;
  bool ranked = false;
  uint8_t toSymbol[256] = {};
};

// Reads the header of a prefix-coded stream of symbols symbols.
DecodeStatus ReadPrefixStream(std::span<const uint8_t> stream, int64_t symbols, PrefixStream& out) {
  const uint8_t header = stream[0];
  const int groups = HeaderGroups(header);
  const int model = HeaderModel(header);
  if (model == 0 && groups != 0) return DecodeStatus::kBadCodedStream;
  const size_t rankBytes = groups > 0 ? static_cast<size_t>(RankedCount(groups)) : 0;
  size_t offset = 1;
  if (stream.size() - offset < rankBytes) return DecodeStatus::kTruncated;
  const uint8_t* rank = stream.data() + offset;
  offset += rankBytes;

  PrefixCode explicitCode;
  const PrefixCode* code = nullptr;
  if (model == 0) {
    if (stream.size() - offset < static_cast<size_t>(kLengthTableBytes)) return DecodeStatus::kTruncated;
    int64_t codeBits = 0;
    for (int j = 0; j < kLengthTableBytes; ++j) {
      const uint8_t nibbles = stream[offset + static_cast<size_t>(j)];
      explicitCode.length[static_cast<size_t>(2 * j)] = static_cast<uint8_t>(FirstLength(nibbles));
      explicitCode.length[static_cast<size_t>(2 * j + 1)] = static_cast<uint8_t>(SecondLength(nibbles));
      codeBits += FirstLength(nibbles) + SecondLength(nibbles);
    }
    offset += kLengthTableBytes;
    const auto codeBytes = static_cast<size_t>(BytesForBits(codeBits));
    if (stream.size() - offset < codeBytes) return DecodeStatus::kTruncated;
    BitReader reader(std::span<const uint8_t>(stream.data() + offset, codeBytes));
    for (size_t s = 0; s < 256; ++s)
      explicitCode.code[s] = static_cast<uint16_t>(ReadBits(reader, explicitCode.length[s]));
    // The bits above the last code are 0.
    if (ReadBits(reader, static_cast<int>(BitsLeft(reader))) != 0) return DecodeStatus::kBadCodedStream;
    offset += codeBytes;
    code = &explicitCode;
  } else {
    code = &ModelCode(model);
  }

  out.payload = std::span<const uint8_t>(stream.data() + offset, stream.size() - offset);
  // Every code is at least one bit long.
  if (symbols > static_cast<int64_t>(out.payload.size()) * 8) return DecodeStatus::kBadCodedStream;
  if (!BuildDecodeTable(*code, out.table)) return DecodeStatus::kBadCodedStream;
  out.ranked = groups > 0;
  for (size_t r = 0; r < 256; ++r) out.toSymbol[r] = r < rankBytes ? rank[r] : static_cast<uint8_t>(r);
  return DecodeStatus::kOk;
}

// The ranks of n decoded symbols back to the symbols.
void RankToSymbols(const PrefixStream& stream, uint8_t* data, int64_t n) {
  if (stream.ranked) TranslateBytes(data, n, stream.toSymbol);
}

// Decodes a prefix-coded stream of symbols symbols into out.
DecodeStatus DecodePrefixStream(std::span<const uint8_t> stream, int64_t symbols, std::vector<uint8_t>& out) {
  PrefixStream prefix;
  if (DecodeStatus s = ReadPrefixStream(stream, symbols, prefix); s != DecodeStatus::kOk) return s;
  std::vector<uint8_t> result(static_cast<size_t>(symbols));
  if (DecodeStatus s = DecodePrefixCodes(prefix.payload, symbols, prefix.table, result.data()); s != DecodeStatus::kOk)
    return s;
  RankToSymbols(prefix, result.data(), symbols);
  out = std::move(result);
  return DecodeStatus::kOk;
}

// Runs every task on pool, the first ones first.
void RunTasks(ThreadPool* pool, const std::vector<std::function<void()>>& tasks) {
  ParallelFor(pool, static_cast<int64_t>(tasks.size()), [&](int64_t i, int) { tasks[static_cast<size_t>(i)](); });
}

}  // namespace

DecodeStatus EntropyDecode(const StreamSet& coded, StreamSet& decoded) {
  // Default bounds leave only the general maximum in force; the minimums are 0 and the planes may
  // differ in length.
  return EntropyDecodeWithin(coded, decoded, DecodedLengthBounds{});
}

DecodeStatus EntropyDecode(const StreamSet& coded, StreamSet& decoded, const std::array<int64_t, 4>& maxLengths) {
  DecodedLengthBounds bounds;
  bounds.max = maxLengths;
  return EntropyDecodeWithin(coded, decoded, bounds);
}

DecodeStatus CheckDecodedLengths(const StreamSpans& coded, const DecodedLengthBounds& bounds) {
  if (coded.count != kCodedStreamCount) return DecodeStatus::kBadStreamCount;
  const std::span<const uint8_t> parameters = coded[kParameterStream];
  ZeroRunRecord records[kCodedInputs];
  if (!ParseZeroRunRecords(parameters, records)) return DecodeStatus::kBadParameters;
  int64_t lengths[kCodedInputs];
  for (int k = 0; k < kCodedInputs; ++k) {
    const auto index = static_cast<size_t>(k);
    const int64_t symbols = static_cast<int32_t>(LoadLe32(parameters.data() + 1 + 4 * k));
    const ZeroRunRecord& record = records[k];
    const int64_t length = record.present ? record.length : symbols;
    if (symbols < 0 || symbols > bounds.max[index] || length > bounds.max[index]) return DecodeStatus::kBadParameters;
    if (record.present && symbols >= record.length) return DecodeStatus::kBadParameters;
    // Raw bytes give one symbol each, a prefix code at most eight, a zero-run
    // symbol at most the longest run of a run set (a separated zero fewer).
    const auto c = static_cast<int64_t>(coded[k].size());
    if (c != symbols && c != 1 && (c < 2 || c >= symbols)) return DecodeStatus::kBadStreamSize;
    if (c != symbols && c != 1 && symbols > 8 * (c - 1)) return DecodeStatus::kBadCodedStream;
    if (record.present && length > symbols * kMaxRunSetEntry) return DecodeStatus::kBadCodedStream;
    if (length < bounds.min[index]) return DecodeStatus::kBadStreamSize;
    lengths[k] = length;
  }
  if (bounds.equalPlanes && (lengths[1] != lengths[0] || lengths[2] != lengths[0])) return DecodeStatus::kBadStreamSize;
  // The first byte of stream 3 is at hand when it is stored raw or constant.
  const std::span<const uint8_t> aux = coded[3];
  const int64_t auxSymbols = static_cast<int32_t>(LoadLe32(parameters.data() + 1 + 4 * 3));
  const bool firstKnown = !records[3].present && !aux.empty() && (static_cast<int64_t>(aux.size()) == auxSymbols || aux.size() == 1);
  if (firstKnown && auxSymbols > 0 && aux[0] == 0 && lengths[3] < bounds.minLengthIfStream3StartsWithZero)
    return DecodeStatus::kBadStreamSize;
  return DecodeStatus::kOk;
}

DecodeStatus EntropyDecodeWithin(const StreamSpans& coded, StreamSet& decoded, const DecodedLengthBounds& bounds,
                                 const Stream3Check& beforePlanes, ThreadPool* pool, StreamSet* owned) {
  if (DecodeStatus s = CheckDecodedLengths(coded, bounds); s != DecodeStatus::kOk) return s;
  const std::array<int64_t, 4>& maxLengths = bounds.max;
  const std::span<const uint8_t> parameters = coded[kParameterStream];
  ZeroRunRecord records[kCodedInputs];
  if (!ParseZeroRunRecords(parameters, records)) return DecodeStatus::kBadParameters;

  std::vector<uint8_t> streams[kCodedInputs];
  // Long prefix-coded planes decoded in pieces on the whole pool before their
  // items (the longest plane's prefix codes would otherwise be the longest
  // item by far): the header read, the pieces planned and their output.
  PrefixStream prefix[3];
  PrefixPieces pieces[3];
  std::vector<uint8_t> pieced[3];
  bool inPieces[3] = {};
  // With defer, a plane's run symbols are left in deferred[k] (expand[k]
  // set) for the expansion on the pool after the three planes' prefix codes.
  std::vector<uint8_t> deferred[kCodedInputs];
  bool expand[kCodedInputs] = {};
  auto decodeStream = [&](int k, bool defer) {
    const int64_t limit = maxLengths[static_cast<size_t>(k)];
    const int64_t symbols = static_cast<int32_t>(LoadLe32(parameters.data() + 1 + 4 * k));
    const ZeroRunRecord& record = records[k];
    if (symbols < 0 || symbols > limit) return DecodeStatus::kBadParameters;
    if (record.present && (record.length > limit || symbols >= record.length)) return DecodeStatus::kBadParameters;

    const std::span<const uint8_t> stream = coded[k];
    const auto c = static_cast<int64_t>(stream.size());
    std::vector<uint8_t> symbolsOut;
    if (c == symbols) {
      if (owned) symbolsOut = std::move((*owned)[k]);
      else symbolsOut.assign(stream.begin(), stream.end());
    } else if (c == 1) {
      symbolsOut.assign(static_cast<size_t>(symbols), stream[0]);
    } else if (c >= 2 && c < symbols && k < 3 && inPieces[k]) {
      // Decoded in pieces beforehand; when a piece failed, once more on this
      // thread for the exact status.
      if (!PrefixPiecesDecoded(pieces[k])) {
        const DecodeStatus status = DecodePrefixCodes(prefix[k].payload, symbols, prefix[k].table, pieced[k].data());
        if (status != DecodeStatus::kOk) return status;
        RankToSymbols(prefix[k], pieced[k].data(), symbols);
      }
      symbolsOut = std::move(pieced[k]);
    } else if (c >= 2 && c < symbols) {
      const DecodeStatus status = DecodePrefixStream(stream, symbols, symbolsOut);
      if (status != DecodeStatus::kOk) return status;
    } else {
      return DecodeStatus::kBadStreamSize;
    }

    if (!record.present) {
      streams[k] = std::move(symbolsOut);
      return DecodeStatus::kOk;
    }
    if (record.firstSymbol != 0) {
      if (defer) {
        deferred[k] = std::move(symbolsOut);
        expand[k] = true;
        return DecodeStatus::kOk;
      }
      const RunSet runSet = BuildRunSet(record.baseRun, record.lag, record.firstSymbol);
      return ExpandRunSymbols(symbolsOut, runSet, record.length, streams[k]);
    }
    return JoinZeroRuns(symbolsOut, record.length, streams[k]);
  };
  // Stream 3 first, then the check of what it describes and the three
  // independent planes. The check comes first, and a refusal ends the
  // decoding before the planes, on one thread or when the planes would expand
  // to more than eight bytes per coded byte (a tiny file must not take memory
  // before it is refused). Otherwise it runs on the pool beside them, and the
  // check's status, then the first failing plane's in stream order, decides.
  if (DecodeStatus s = decodeStream(3, false); s != DecodeStatus::kOk) return s;
  const int64_t planeLength =
      records[0].present ? records[0].length : static_cast<int32_t>(LoadLe32(parameters.data() + 1));
  bool beside = beforePlanes && pool && pool->Size() > 1;
  for (int k = 0; k < 3; ++k) beside = beside && planeLength <= 8 * static_cast<int64_t>(coded[k].size());
  if (beforePlanes && !beside)
    if (DecodeStatus s = beforePlanes(streams[3], planeLength); s != DecodeStatus::kOk) return s;
  // On a pool, the planes' items, the check when it runs beside them, and
  // the zero-filled results of the planes that will expand run symbols (at
  // most eight bytes per coded byte, the planes' own bound for decoding
  // beside the check), the rest of whose expansion then runs on the pool.
  // The run symbols of a plane are expanded afterwards in pieces on the
  // whole pool (the longest plane's expansion would otherwise run alone on
  // one thread after the others are done), in the order the statuses are
  // taken, so the first failure is the same as with the expansion inside its
  // plane's item.
  const bool deferExpansion = pool && pool->Size() > 1;
  std::vector<uint8_t> zeroed[3];
  bool reserved[3] = {};
  DecodeStatus status[4] = {DecodeStatus::kOk, DecodeStatus::kOk, DecodeStatus::kOk, DecodeStatus::kOk};
  auto zeroFill = [&](int k) {
    const ZeroRunRecord& record = records[k];
    if (!record.present || record.firstSymbol == 0 || record.length > 8 * static_cast<int64_t>(coded[k].size()))
      return;
    try {
      zeroed[k].assign(static_cast<size_t>(record.length), 0);
      reserved[k] = true;
    } catch (const std::bad_alloc&) {
      // The expansion makes it itself.
    }
  };
  auto check = [&] {
    try {
      status[3] = beforePlanes(streams[3], planeLength);
    } catch (const std::bad_alloc&) {
      status[3] = DecodeStatus::kOutOfMemory;
    }
  };
  auto plane = [&](int k) {
    try {
      status[k] = decodeStream(k, deferExpansion);
    } catch (const std::bad_alloc&) {
      status[k] = DecodeStatus::kOutOfMemory;
    }
  };
  // A plane goes in pieces when its header reads and its payload is long
  // enough; anything the header refuses is left to the plane's item, which
  // reads it again and refuses it in turn.
  bool anyPieces = false;
  // Decoding in pieces decodes twice (the scans, then the pieces): with fewer
  // than twelve threads that costs about what it gains (measured on a
  // 3-megapixel photograph: 1.8 ms of 32 gained at 15 threads, none at 8).
  if (deferExpansion && pool->Size() >= 12)
    for (int k = 0; k < 3; ++k) {
      const int64_t symbols = static_cast<int32_t>(LoadLe32(parameters.data() + 1 + 4 * k));
      const auto c = static_cast<int64_t>(coded[k].size());
      if (symbols < 0 || symbols > maxLengths[static_cast<size_t>(k)] || c < 2 * kPrefixPieceBytes || c >= symbols)
        continue;
      if (ReadPrefixStream(coded[k], symbols, prefix[k]) != DecodeStatus::kOk) continue;
      inPieces[k] = PlanPrefixPieces(prefix[k].payload, symbols, prefix[k].table, pool->Size(), pieces[k]);
      anyPieces = anyPieces || inPieces[k];
    }
  std::vector<std::function<void()>> tasks;
  if (anyPieces) {
    // One run of tasks: the check first (the calling thread takes it), the
    // output of every plane in pieces (its pages first touched on a worker),
    // the zero-filled results, the pieces' scans, then the pieces into the
    // output with their ranks back to symbols. The last scan of a plane to
    // finish joins its pieces; a piece's decoding waits for its plane's join
    // and output, which are under way when it is handed out (tasks go out
    // in order). Then the planes' items, which take the planes in pieces as
    // they are.
    struct PlaneSteps {
      std::atomic<int64_t> scansLeft{0};
      std::atomic<int> made{0}, joined{0};  // 1 done, -1 failed
    };
    PlaneSteps steps[3];
    auto settle = [](std::atomic<int>& flag, bool ok) {
      flag.store(ok ? 1 : -1);
      flag.notify_all();
    };
    if (beside) tasks.push_back(check);
    for (int k = 0; k < 3; ++k)
      if (inPieces[k]) {
        steps[k].scansLeft = pieces[k].pieces - 1;
        tasks.push_back([&, k] {
          bool made = true;
          try {
            pieced[k].resize(static_cast<size_t>(pieces[k].count));
          } catch (const std::bad_alloc&) {
            made = false;
          }
          settle(steps[k].made, made);
        });
      }
    for (int k = 0; k < 3; ++k) tasks.push_back([&, k] { zeroFill(k); });
    for (int k = 0; k < 3; ++k)
      for (int64_t p = 0; inPieces[k] && p + 1 < pieces[k].pieces; ++p)
        tasks.push_back([&, k, p] {
          ScanPrefixPiece(pieces[k], p);
          if (steps[k].scansLeft.fetch_sub(1) == 1) settle(steps[k].joined, JoinPrefixPieces(pieces[k]));
        });
    for (int k = 0; k < 3; ++k)
      for (int64_t p = 0; inPieces[k] && p < pieces[k].pieces; ++p)
        tasks.push_back([&, k, p] {
          for (std::atomic<int>* flag : {&steps[k].made, &steps[k].joined})
            while (flag->load() == 0) flag->wait(0);
          if (steps[k].made.load() != 1 || steps[k].joined.load() != 1) return;
          DecodePrefixPiece(pieces[k], p, pieced[k].data());
          const auto i = static_cast<size_t>(p);
          RankToSymbols(prefix[k], pieced[k].data() + pieces[k].offset[i], pieces[k].symbols[i]);
        });
    RunTasks(pool, tasks);
    tasks.clear();
    for (int k = 0; k < 3; ++k) {
      if (!inPieces[k] || (steps[k].made.load() == 1 && steps[k].joined.load() == 1)) continue;
      // Not joined, or no output: the plane's item decodes it on one thread
      // (and runs out of memory in turn).
      inPieces[k] = false;
      std::vector<uint8_t>().swap(pieced[k]);
    }
    for (int k = 0; k < 3; ++k) tasks.push_back([&, k] { plane(k); });
  } else {
    for (int k = 0; k < 3; ++k) tasks.push_back([&, k] { plane(k); });
    if (beside) tasks.push_back(check);
    if (deferExpansion)
      for (int k = 0; k < 3; ++k) tasks.push_back([&, k] { zeroFill(k); });
  }
  RunTasks(pool, tasks);
  for (const int k : {3, 0, 1, 2}) {
    if (status[k] != DecodeStatus::kOk) return status[k];
    if (k == 3 || !expand[k]) continue;
    const ZeroRunRecord& record = records[k];
    const RunSet runSet = BuildRunSet(record.baseRun, record.lag, record.firstSymbol);
    DecodeStatus s = DecodeStatus::kOk;
    try {
      if (reserved[k]) {
        s = ExpandRunSymbolsInto(deferred[k], runSet, zeroed[k], pool);
        streams[k] = std::move(zeroed[k]);
      } else {
        s = ExpandRunSymbols(deferred[k], runSet, record.length, streams[k], pool);
      }
    } catch (const std::bad_alloc&) {
      s = DecodeStatus::kOutOfMemory;
    }
    std::vector<uint8_t>().swap(deferred[k]);
    if (s != DecodeStatus::kOk) return s;
  }

  for (int k = 0; k < kMaxStreams; ++k) decoded[k].clear();
  for (int k = 0; k < kCodedInputs; ++k) decoded[k] = std::move(streams[k]);
  decoded.count = kCodedInputs;
  return DecodeStatus::kOk;
}
