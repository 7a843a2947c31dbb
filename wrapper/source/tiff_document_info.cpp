#include "tiff_document_info.h"

#include "log.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace entries {
namespace {

constexpr const char* kLog = "fax";

// libtiff's complaints about a file go to the core's log instead of standard error.
int LogTiffMessage(TIFF*, void*, const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  VKX_DEBUG(kLog, "GetTiffDocumentInfo: " << (module ? module : "") << ": " << text);
  return 1;
}

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFreer {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

} // namespace

int GetTiffDocumentInfo(const char* file, char* nameBuf, int bufLength, int* outPages) {
  if (!file || !nameBuf || !outPages || bufLength < 2) {
    return -1;
  }
  std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
  if (options) {
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &LogTiffMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &LogTiffMessage, nullptr);
  }
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpenExt(file, "r", options.get()));
  if (!tif) {
    return -2;
  }
  int pages = 0;
  std::string name;
  bool named = false;
  while (TIFFSetDirectory(tif.get(), static_cast<tdir_t>(pages))) {
    ++pages;
    const char* documentName = nullptr;
    if (!named && TIFFGetField(tif.get(), TIFFTAG_DOCUMENTNAME, &documentName) == 1 &&
        documentName && *documentName) {
      name = documentName;
      named = true;
    }
  }
  tif.reset();
  *outPages = pages;
  const std::size_t copied = std::min(name.size(), static_cast<std::size_t>(bufLength - 1));
  std::memcpy(nameBuf, name.data(), copied);
  nameBuf[copied] = '\0';
  return 0;
}

} // namespace entries
