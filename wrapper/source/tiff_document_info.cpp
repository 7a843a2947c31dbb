#include "tiff_document_info.h"

#include "tiff_open_options.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace entries {
namespace {

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

} // namespace

int GetTiffDocumentInfo(const char* file, char* nameBuf, int bufLength, int* outPages) {
  if (!file || !nameBuf || !outPages || bufLength < 2) {
    return -1;
  }
  // libtiff's complaints about the file go to the core's log, as for every TIFF from outside.
  const TiffOpenOptions options = MakeTiffOpenOptions();
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpenExt(file, "r", options.get()));
  if (!tif) {
    return -2;
  }
  // The first directory is read by the opening; each next one is read from the one before, so
  // a long document is walked once (asked for by the GUI when a document is chosen).
  int pages = 0;
  std::string name;
  bool named = false;
  do {
    ++pages;
    const char* documentName = nullptr;
    if (!named && TIFFGetField(tif.get(), TIFFTAG_DOCUMENTNAME, &documentName) == 1 &&
        documentName && *documentName) {
      name = documentName;
      named = true;
    }
  } while (TIFFReadDirectory(tif.get()));
  tif.reset();
  *outPages = pages;
  const std::size_t copied = std::min(name.size(), static_cast<std::size_t>(bufLength - 1));
  std::memcpy(nameBuf, name.data(), copied);
  nameBuf[copied] = '\0';
  return 0;
}

} // namespace entries
