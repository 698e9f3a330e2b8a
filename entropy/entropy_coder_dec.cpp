// The decoding side of the entropy coder.
#include "entropy/entropy_coder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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

// Decodes a prefix-coded stream of symbols symbols into out.
DecodeStatus DecodePrefixStream(const std::vector<uint8_t>& stream, int64_t symbols, std::vector<uint8_t>& out) {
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

  const std::span<const uint8_t> payload(stream.data() + offset, stream.size() - offset);
  // Every code is at least one bit long.
  if (symbols > static_cast<int64_t>(payload.size()) * 8) return DecodeStatus::kBadCodedStream;
  PrefixDecodeTable table;
  if (!BuildDecodeTable(*code, table)) return DecodeStatus::kBadCodedStream;
  std::vector<uint8_t> result(static_cast<size_t>(symbols));
  const DecodeStatus status = DecodePrefixCodes(payload, symbols, table, result.data());
  if (status != DecodeStatus::kOk) return status;
  if (groups > 0) {
    uint8_t toSymbol[256];
    for (size_t r = 0; r < 256; ++r) toSymbol[r] = r < rankBytes ? rank[r] : static_cast<uint8_t>(r);
    TranslateBytes(result.data(), symbols, toSymbol);
  }
  out = std::move(result);
  return DecodeStatus::kOk;
}

}  // namespace

DecodeStatus EntropyDecode(const StreamSet& coded, StreamSet& decoded) {
  return EntropyDecodeWithin(coded, decoded, DecodedLengthBounds{});
}

DecodeStatus EntropyDecode(const StreamSet& coded, StreamSet& decoded, const std::array<int64_t, 4>& maxLengths) {
  DecodedLengthBounds bounds;
  bounds.max = maxLengths;
  return EntropyDecodeWithin(coded, decoded, bounds);
}

DecodeStatus CheckDecodedLengths(const StreamSet& coded, const DecodedLengthBounds& bounds) {
  if (coded.count != kCodedStreamCount) return DecodeStatus::kBadStreamCount;
  const std::vector<uint8_t>& parameters = coded[kParameterStream];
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
  const std::vector<uint8_t>& aux = coded[3];
  const int64_t auxSymbols = static_cast<int32_t>(LoadLe32(parameters.data() + 1 + 4 * 3));
  const bool firstKnown = !records[3].present && !aux.empty() && (static_cast<int64_t>(aux.size()) == auxSymbols || aux.size() == 1);
  if (firstKnown && auxSymbols > 0 && aux[0] == 0 && lengths[3] < bounds.minLengthIfStream3StartsWithZero)
    return DecodeStatus::kBadStreamSize;
  return DecodeStatus::kOk;
}

DecodeStatus EntropyDecodeWithin(const StreamSet& coded, StreamSet& decoded, const DecodedLengthBounds& bounds,
                                 const Stream3Check& beforePlanes, ThreadPool* pool, StreamSet* owned) {
  if (DecodeStatus s = CheckDecodedLengths(coded, bounds); s != DecodeStatus::kOk) return s;
  const std::array<int64_t, 4>& maxLengths = bounds.max;
  const std::vector<uint8_t>& parameters = coded[kParameterStream];
  ZeroRunRecord records[kCodedInputs];
  if (!ParseZeroRunRecords(parameters, records)) return DecodeStatus::kBadParameters;

  std::vector<uint8_t> streams[kCodedInputs];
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

    const std::vector<uint8_t>& stream = coded[k];
    const auto c = static_cast<int64_t>(stream.size());
    std::vector<uint8_t> symbolsOut;
    if (c == symbols) {
      if (owned) symbolsOut = std::move((*owned)[k]);
      else symbolsOut = stream;
    } else if (c == 1) {
      symbolsOut.assign(static_cast<size_t>(symbols), stream[0]);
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
  // Items 0 to 2 the planes, item 3 the check when it runs beside them. On
  // a pool, the run symbols of a plane are expanded afterwards in pieces on
  // the whole pool (the longest plane's expansion would otherwise run alone
  // on one thread after the others are done), in the order the statuses are
  // taken, so the first failure is the same as with the expansion inside
  // its plane's item.
  // Items 4 to 6 make the zero-filled result of plane k = item - 4 beside
  // the prefix decoding when it will expand run symbols and at most eight
  // bytes per coded byte (the planes' own bound for decoding beside the
  // check); the rest of its expansion then runs on the pool.
  const bool deferExpansion = pool && pool->Size() > 1;
  std::vector<uint8_t> zeroed[3];
  bool reserved[3] = {};
  DecodeStatus status[4] = {DecodeStatus::kOk, DecodeStatus::kOk, DecodeStatus::kOk, DecodeStatus::kOk};
  ParallelFor(pool, deferExpansion ? 7 : beside ? 4 : 3, [&](int64_t item, int) {
    if (item >= 4) {
      const auto k = static_cast<size_t>(item - 4);
      const ZeroRunRecord& record = records[k];
      if (!record.present || record.firstSymbol == 0 || record.length > 8 * static_cast<int64_t>(coded[k].size()))
        return;
      try {
        zeroed[k].assign(static_cast<size_t>(record.length), 0);
        reserved[k] = true;
      } catch (const std::bad_alloc&) {
        // The expansion makes it itself.
      }
      return;
    }
    if (item == 3 && !beside) return;
    try {
      status[item] =
          item == 3 ? beforePlanes(streams[3], planeLength) : decodeStream(static_cast<int>(item), deferExpansion);
    } catch (const std::bad_alloc&) {
      status[item] = DecodeStatus::kOutOfMemory;
    }
  });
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
