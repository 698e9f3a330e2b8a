/*
 * Turns each decoding status into a fixed English phrase for error lines. The phrases are string
 * literals, so the caller may keep the pointer and must not free it.
 */
#include "container/decode_status.h"

const char* DecodeStatusText(DecodeStatus status) {
  // Without a default label, compilers that warn about unhandled enumerators can point out a
  // status added to the enum but not given a text here.
  switch (status) {
    case DecodeStatus::kOk: return "no error";
    case DecodeStatus::kTruncated: return "file is truncated";
    case DecodeStatus::kBadMagic: return "not a compressed image (wrong magic number)";
    case DecodeStatus::kBadType: return "not a compressed image (wrong type byte)";
    case DecodeStatus::kBadHeader: return "corrupt header";
    case DecodeStatus::kBadStreamCount: return "corrupt stream count";
    case DecodeStatus::kBadStreamSize: return "corrupt stream size";
    case DecodeStatus::kBadChecksum: return "checksum mismatch";
    case DecodeStatus::kBadFileCheck: return "file check (CRC-32) mismatch";
    case DecodeStatus::kTrailingData: return "unexpected data after the checksum";
    case DecodeStatus::kBadParameters: return "corrupt entropy parameters";
    case DecodeStatus::kBadCodedStream: return "corrupt coded stream";
    case DecodeStatus::kBadZoneBlock: return "corrupt zero-zone description";
    case DecodeStatus::kBadAuxiliary: return "corrupt auxiliary stream";
    case DecodeStatus::kOutOfMemory: return "out of memory";
    case DecodeStatus::kLimitExceeded: return "image larger than the decoder's limits";
    case DecodeStatus::kBadRanges: return "range bytes do not match the decoded image";
    case DecodeStatus::kUnsupportedPath: return "made by a coding path this decoder does not support";
  }
  // Reached only for a value that matches no case, such as an integer cast to the enum, so the
  // caller still gets a printable string.
  return "unknown error";
}
