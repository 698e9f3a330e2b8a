/*
 * Turns the decoder's argument list into a DecoderOptions and works out how each decoded image is
 * named and written. Parsing goes through the arguments once, then checks the options against each
 * other, so their order on the command line seldom matters. The output format comes from the
 * extension of the -o name or, without one, from the source format recorded in the file's flags
 * byte. Extensions are compared in lower case, while the names themselves keep their spelling.
 */
#include "app/decoder_cli.h"

#include <cctype>

#include "container/container.h"
#include "image/image_io.h"

const char* const kDecoderUsage =
    "usage: unrwc [-f] [-t] [-o OUT] [--max-pixels=N] [--max-memory=BYTES] [--threads=N] FILE.rwc...\n"
    "Decodes compressed images made by rwc.\n"
    "  -o OUT     write the image of the single FILE to OUT; the extension\n"
    "             .rw, .bmp, .png, .ppm or .pgm picks the format\n"
    "  -f         overwrite existing output files\n"
    "  -t         decode and verify only, write nothing\n"
    "  --max-pixels=N  refuse images of more than N pixels (default 268435456)\n"
    "  --max-memory=BYTES  refuse images that need more working memory\n"
    "             (default 17179869184, 16 GiB; about 10 bytes a pixel)\n"
    "  --threads=N  worker threads (0: every core; default: RWC_THREADS, else\n"
    "             every core)\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "Without -o, FILE.rwc becomes FILE.bmp, FILE.png, FILE.ppm or FILE.pgm when\n"
    "it was made from a file of that kind, else FILE.rw.\n";

namespace {

std::string LowerCase(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 become where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A whole number from 1 to 2^62.
bool ParseLimit(const std::string& value, uint64_t& out) {
  // Nineteen digits reach at most 9999999999999999999, below 2^64, so the sum in the loop cannot
  // wrap before the range check. Leading zeros count towards the 19. On failure out keeps its old
  // value.
  if (value.empty() || value.size() > 19) return false;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0 || n > (UINT64_C(1) << 62)) return false;
  out = n;
  return true;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool ParseDecoderArguments(const std::vector<std::string>& args, DecoderOptions& options, std::string& error) {
  options = DecoderOptions{};
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as input names; testing for empty first keeps a[0]
    // meaningful.
    if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
      options.inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
    } else if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--version") {
      options.version = true;
    } else if (a.rfind("--max-pixels=", 0) == 0) {
      if (!ParseLimit(a.substr(13), options.maxPixels)) {
        error = "bad pixel limit in " + a + ": give a whole number above 0";
        return false;
      }
    } else if (a.rfind("--threads=", 0) == 0) {
      uint64_t n = 0;
      const std::string value = a.substr(10);
      // ParseLimit refuses 0, so the value meaning every core is taken here; "00" is still an
      // error.
      if (value == "0") {
        n = 0;
      } else if (!ParseLimit(value, n) || n > 256) {
        error = "bad thread count in " + a + ": give a number from 0 to 256";
        return false;
      }
      options.threads = static_cast<int>(n);
      options.threadsSet = true;
    } else if (a.rfind("--max-memory=", 0) == 0) {
      if (!ParseLimit(a.substr(13), options.maxMemory)) {
        error = "bad memory limit in " + a + ": give a whole number of bytes above 0";
        return false;
      }
    } else if (a == "-o") {
      if (i + 1 >= args.size()) {
        error = "option -o needs a file name";
        return false;
      }
      // The next argument is taken as it stands, even if it begins with a dash; a repeated -o
      // replaces the earlier name.
      options.outputName = args[++i];
    } else if (a.size() > 2 && a.compare(0, 2, "-o") == 0) {
      options.outputName = a.substr(2);
    } else if (a.size() >= 2 && a[1] != '-' && a.find_first_not_of("ft", 1) == std::string::npos) {
      for (size_t k = 1; k < a.size(); ++k) (a[k] == 'f' ? options.force : options.testOnly) = true;
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  // Help and version need no input file, but a malformed option anywhere before "--" has already
  // failed in the loop.
  if (options.help || options.version) return true;
  if (options.inputs.empty()) {
    error = "no input file";
    return false;
  }
  // An empty -o name passes as if the option had not been given.
  if (!options.outputName.empty()) {
    if (options.inputs.size() > 1) {
      error = "-o needs exactly one input file";
      return false;
    }
    if (FormatOfName(options.outputName) == OutputFormat::kNone) {
      error = "cannot tell the output format of " + options.outputName + " (use .rw, .bmp, .png, .ppm or .pgm)";
      return false;
    }
  }
  return true;
}

OutputFormat FormatOfName(const std::string& name) {
  const std::string lower = LowerCase(name);
  // The whole tail must match, so "a.rwc" does not pass as ".rw" and gives kNone.
  if (EndsWith(lower, ".rw")) return OutputFormat::kRaw;
  if (EndsWith(lower, ".bmp")) return OutputFormat::kBitmap;
  if (EndsWith(lower, ".ppm")) return OutputFormat::kPpm;
  if (EndsWith(lower, ".pgm")) return OutputFormat::kPgm;
  if (EndsWith(lower, ".png")) return OutputFormat::kPng;
  return OutputFormat::kNone;
}

std::string DefaultDecodedName(const std::string& inputName, uint8_t flags, uint8_t colour) {
  std::string base = inputName;
  // Only the comparison is in lower case: "Photo.RWC" from a bitmap becomes "Photo.bmp". A name
  // without the suffix is kept whole, so "a.dat" from a raw source becomes "a.dat.rw".
  if (EndsWith(LowerCase(base), ".rwc")) base.resize(base.size() - 4);
  ImageWriteOptions options;
  switch (SourceFormatOfFlags(flags, options)) {
    case ImageFormat::kPng: return base + ".png";
    case ImageFormat::kPgm: return base + (colour ? ".ppm" : ".pgm");
    case ImageFormat::kPpm: return base + ".ppm";
    case ImageFormat::kBitmap: return base + ".bmp";
    case ImageFormat::kRaw: break;
  }
  return base + ".rw";
}

void OutputOptions(uint8_t flags, OutputFormat format, ImageWriteOptions& options) {
  ImageWriteOptions source;
  const ImageFormat from = SourceFormatOfFlags(flags, source);
  // Starts from the defaults, so of the source's settings only the palette choice can carry over.
  options = ImageWriteOptions{};
  // A source of at most 256 colours that may have had a palette gets one
  // again in either paletted format.
  const bool fromPalette = from == ImageFormat::kBitmap || (from == ImageFormat::kPng && source.paletted);
  options.paletted = fromPalette && (format == OutputFormat::kBitmap || format == OutputFormat::kPng);
}
