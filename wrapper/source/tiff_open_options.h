// How the core opens TIFF data from outside (fax pages, documents to send): libtiff's messages go
// to the core log, and no single allocation of libtiff's may exceed 256 MB.
#pragma once

#include <tiffio.h>

#include <memory>

struct TiffOpenOptionsFreer {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using TiffOpenOptions = std::unique_ptr<TIFFOpenOptions, TiffOpenOptionsFreer>;

// The options, or null when libtiff cannot allocate them.
TiffOpenOptions MakeTiffOpenOptions();
