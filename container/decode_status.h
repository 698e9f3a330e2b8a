// Results of the decoding side: one value per cause, and one table of texts.
#pragma once

enum class [[nodiscard]] DecodeStatus {
  kOk,
  kTruncated,          // the data ends before a field it must hold
  kBadMagic,           // not a compressed file
  kBadType,            // the type byte is not that of a compressed file
  kBadHeader,          // impossible width, height, range length or flags
  kBadStreamCount,     // stream count outside what the format allows
  kBadStreamSize,      // a stream size that the file cannot hold or that contradicts the image
  kBadChecksum,        // the framed streams do not add up to the checksum
  kBadFileCheck,       // the file's CRC-32 does not match its bytes
  kTrailingData,       // bytes after the checksum
  kBadParameters,      // the entropy coder's parameter stream is inconsistent
  kBadCodedStream,     // a coded stream does not decode to its announced length
  kBadZoneBlock,       // the zero-zone description is inconsistent
  kBadAuxiliary,       // the auxiliary stream of the decorrelator is inconsistent
  kOutOfMemory,
  kLimitExceeded,      // the image is larger than the caller allows
  kBadRanges,          // the range bytes are not the extremes of the decoded image
  kUnsupportedPath,    // made by a coding path this decoder does not contain
};

// A short English description of a status, for error lines.
const char* DecodeStatusText(DecodeStatus status);
