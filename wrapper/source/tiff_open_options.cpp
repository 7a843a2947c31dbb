#include "tiff_open_options.h"

#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr const char* kLog = "fax";

int LogTiffError(TIFF*, void*, const char* module, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  VKX_DEBUG(kLog, "TiffProcessor: TiffError( " << (module ? module : "") << " ): " << text);
  return 1;
}
int LogTiffWarning(TIFF*, void*, const char* module, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  VKX_DEBUG(kLog, "TiffProcessor: TiffWarning( " << (module ? module : "") << " ): " << text);
  return 1;
}

} // namespace

TiffOpenOptions MakeTiffOpenOptions() {
  TiffOpenOptions options(TIFFOpenOptionsAlloc());
  if (options) {
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &LogTiffError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &LogTiffWarning, nullptr);
    // A hostile file cannot make libtiff allocate without bound on our behalf.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), 256 * 1024 * 1024);
  }
  return options;
}
