// The encoding pipeline behind EncodeImage, for programs that write the file
// themselves.
#pragma once

#include "container/container.h"
#include "rwc/codec.h"

// Encodes image as EncodeImage does, into the pieces of its file (out is only
// written on success): a program writes them one after another instead of
// copying the coded streams into one buffer first.
EncodeStatus EncodeImageParts(Image& image, const EncodeOptions& options, CompressedFileParts& out);
