// libtiff, loaded when the first fax document is read or written rather than with the core:
// libtiff and the codec libraries it links (JPEG, WebP, LERC, JBIG, deflate) are mapped,
// relocated and partly written by every process that links them, and most of the program's
// life has no fax in it. The functions the core calls are defined here under libtiff's own
// names and hand each call to the library, loaded privately on first use; when it cannot be
// loaded they answer as libtiff does for a file it cannot open (no handle, no options), so
// every caller reports the document as unreadable, and the reason is logged once.
#include "log.h"

#include <dlfcn.h>
#include <tiffio.h>

#include <cstdarg>

namespace {

// Debian 12's libtiff (4.5): the library these headers describe.
constexpr const char* kLibrary = "libtiff.so.6";

#define VKX_TIFF_FUNCTIONS(X)                                                                      \
  X(ClientOpenExt)                                                                                 \
  X(Clientdata)                                                                                    \
  X(Close)                                                                                         \
  X(FdOpenExt)                                                                                     \
  X(Flush)                                                                                         \
  X(VGetField)                                                                                     \
  X(VGetFieldDefaulted)                                                                            \
  X(VSetField)                                                                                     \
  X(GetSizeProc)                                                                                   \
  X(GetStrileByteCountWithErr)                                                                     \
  X(GetStrileOffsetWithErr)                                                                        \
  X(IsTiled)                                                                                       \
  X(NumberOfStrips)                                                                                \
  X(NumberOfTiles)                                                                                 \
  X(OpenExt)                                                                                       \
  X(OpenOptionsAlloc)                                                                              \
  X(OpenOptionsFree)                                                                               \
  X(OpenOptionsSetErrorHandlerExtR)                                                                \
  X(OpenOptionsSetMaxSingleMemAlloc)                                                               \
  X(OpenOptionsSetWarningHandlerExtR)                                                              \
  X(RGBAImageBegin)                                                                                \
  X(RGBAImageEnd)                                                                                  \
  X(RGBAImageGet)                                                                                  \
  X(RGBAImageOK)                                                                                   \
  X(ReadDirectory)                                                                                 \
  X(ReadScanline)                                                                                  \
  X(ScanlineSize)                                                                                  \
  X(ScanlineSize64)                                                                                \
  X(SetDirectory)                                                                                  \
  X(TileSize64)                                                                                    \
  X(WriteDirectory)                                                                                \
  X(WriteRawStrip)                                                                                 \
  X(WriteScanline)

struct TiffLibrary {
#define VKX_TIFF_MEMBER(name) decltype(&::TIFF##name) name = nullptr;
  VKX_TIFF_FUNCTIONS(VKX_TIFF_MEMBER)
#undef VKX_TIFF_MEMBER
  bool loaded = false;
};

// The library's functions, every one or none (thread-safe: loaded once, on first use). The
// lookups go through the library's own handle, so they find libtiff's functions, never the
// ones defined here.
const TiffLibrary& Tiff() {
  static const TiffLibrary library = [] {
    TiffLibrary l;
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* reason = dlerror();
      VKX_ERR("fax", "TIFF library not loaded : " << (reason ? reason : kLibrary));
      return l;
    }
    bool all = true;
#define VKX_TIFF_LOOKUP(name)                                                                      \
  l.name = reinterpret_cast<decltype(l.name)>(dlsym(handle, "TIFF" #name));                        \
  all = all && l.name != nullptr;
    VKX_TIFF_FUNCTIONS(VKX_TIFF_LOOKUP)
#undef VKX_TIFF_LOOKUP
    if (!all) {
      VKX_ERR("fax", "TIFF library not loaded : " << kLibrary << " lacks a function");
      dlclose(handle);
      return TiffLibrary{};
    }
    l.loaded = true;
    return l;
  }();
  return library;
}

// One call handed to the library, or `failed` when it could not be loaded.
template <typename Function, typename Result, typename... Arguments>
Result Pass(Function TiffLibrary::*entry, Result failed, Arguments... arguments) {
  const TiffLibrary& tiff = Tiff();
  return tiff.loaded ? (tiff.*entry)(arguments...) : failed;
}

template <typename Function, typename... Arguments>
void PassVoid(Function TiffLibrary::*entry, Arguments... arguments) {
  const TiffLibrary& tiff = Tiff();
  if (tiff.loaded) {
    (tiff.*entry)(arguments...);
  }
}

} // namespace

extern "C" {

TIFF* TIFFOpenExt(const char* name, const char* mode, TIFFOpenOptions* options) {
  return Pass(&TiffLibrary::OpenExt, static_cast<TIFF*>(nullptr), name, mode, options);
}

TIFF* TIFFFdOpenExt(int fd, const char* name, const char* mode, TIFFOpenOptions* options) {
  return Pass(&TiffLibrary::FdOpenExt, static_cast<TIFF*>(nullptr), fd, name, mode, options);
}

TIFF* TIFFClientOpenExt(const char* name, const char* mode, thandle_t client,
                        TIFFReadWriteProc read, TIFFReadWriteProc write, TIFFSeekProc seek,
                        TIFFCloseProc close, TIFFSizeProc size, TIFFMapFileProc map,
                        TIFFUnmapFileProc unmap, TIFFOpenOptions* options) {
  return Pass(&TiffLibrary::ClientOpenExt, static_cast<TIFF*>(nullptr), name, mode, client, read,
              write, seek, close, size, map, unmap, options);
}

TIFFOpenOptions* TIFFOpenOptionsAlloc(void) {
  return Pass(&TiffLibrary::OpenOptionsAlloc, static_cast<TIFFOpenOptions*>(nullptr));
}

void TIFFOpenOptionsFree(TIFFOpenOptions* options) {
  PassVoid(&TiffLibrary::OpenOptionsFree, options);
}

void TIFFOpenOptionsSetMaxSingleMemAlloc(TIFFOpenOptions* options, tmsize_t most) {
  PassVoid(&TiffLibrary::OpenOptionsSetMaxSingleMemAlloc, options, most);
}

void TIFFOpenOptionsSetErrorHandlerExtR(TIFFOpenOptions* options, TIFFErrorHandlerExtR handler,
                                        void* data) {
  PassVoid(&TiffLibrary::OpenOptionsSetErrorHandlerExtR, options, handler, data);
}

void TIFFOpenOptionsSetWarningHandlerExtR(TIFFOpenOptions* options, TIFFErrorHandlerExtR handler,
                                          void* data) {
  PassVoid(&TiffLibrary::OpenOptionsSetWarningHandlerExtR, options, handler, data);
}

void TIFFClose(TIFF* tif) {
  PassVoid(&TiffLibrary::Close, tif);
}

int TIFFFlush(TIFF* tif) {
  return Pass(&TiffLibrary::Flush, 0, tif);
}

thandle_t TIFFClientdata(TIFF* tif) {
  return Pass(&TiffLibrary::Clientdata, static_cast<thandle_t>(nullptr), tif);
}

TIFFSizeProc TIFFGetSizeProc(TIFF* tif) {
  return Pass(&TiffLibrary::GetSizeProc, static_cast<TIFFSizeProc>(nullptr), tif);
}

int TIFFGetField(TIFF* tif, uint32_t tag, ...) {
  va_list arguments;
  va_start(arguments, tag);
  const int result = Pass(&TiffLibrary::VGetField, 0, tif, tag, arguments);
  va_end(arguments);
  return result;
}

int TIFFGetFieldDefaulted(TIFF* tif, uint32_t tag, ...) {
  va_list arguments;
  va_start(arguments, tag);
  const int result = Pass(&TiffLibrary::VGetFieldDefaulted, 0, tif, tag, arguments);
  va_end(arguments);
  return result;
}

int TIFFSetField(TIFF* tif, uint32_t tag, ...) {
  va_list arguments;
  va_start(arguments, tag);
  const int result = Pass(&TiffLibrary::VSetField, 0, tif, tag, arguments);
  va_end(arguments);
  return result;
}

uint64_t TIFFGetStrileOffsetWithErr(TIFF* tif, uint32_t strile, int* error) {
  return Pass(&TiffLibrary::GetStrileOffsetWithErr, uint64_t{0}, tif, strile, error);
}

uint64_t TIFFGetStrileByteCountWithErr(TIFF* tif, uint32_t strile, int* error) {
  return Pass(&TiffLibrary::GetStrileByteCountWithErr, uint64_t{0}, tif, strile, error);
}

int TIFFIsTiled(TIFF* tif) {
  return Pass(&TiffLibrary::IsTiled, 0, tif);
}

uint32_t TIFFNumberOfStrips(TIFF* tif) {
  return Pass(&TiffLibrary::NumberOfStrips, uint32_t{0}, tif);
}

uint32_t TIFFNumberOfTiles(TIFF* tif) {
  return Pass(&TiffLibrary::NumberOfTiles, uint32_t{0}, tif);
}

int TIFFRGBAImageOK(TIFF* tif, char reason[1024]) {
  return Pass(&TiffLibrary::RGBAImageOK, 0, tif, reason);
}

int TIFFRGBAImageBegin(TIFFRGBAImage* image, TIFF* tif, int stop, char reason[1024]) {
  return Pass(&TiffLibrary::RGBAImageBegin, 0, image, tif, stop, reason);
}

int TIFFRGBAImageGet(TIFFRGBAImage* image, uint32_t* raster, uint32_t width, uint32_t height) {
  return Pass(&TiffLibrary::RGBAImageGet, 0, image, raster, width, height);
}

void TIFFRGBAImageEnd(TIFFRGBAImage* image) {
  PassVoid(&TiffLibrary::RGBAImageEnd, image);
}

int TIFFReadDirectory(TIFF* tif) {
  return Pass(&TiffLibrary::ReadDirectory, 0, tif);
}

int TIFFSetDirectory(TIFF* tif, tdir_t directory) {
  return Pass(&TiffLibrary::SetDirectory, 0, tif, directory);
}

int TIFFWriteDirectory(TIFF* tif) {
  return Pass(&TiffLibrary::WriteDirectory, 0, tif);
}

int TIFFReadScanline(TIFF* tif, void* buffer, uint32_t row, uint16_t sample) {
  return Pass(&TiffLibrary::ReadScanline, -1, tif, buffer, row, sample);
}

int TIFFWriteScanline(TIFF* tif, void* buffer, uint32_t row, uint16_t sample) {
  return Pass(&TiffLibrary::WriteScanline, -1, tif, buffer, row, sample);
}

tmsize_t TIFFWriteRawStrip(TIFF* tif, uint32_t strip, void* data, tmsize_t size) {
  return Pass(&TiffLibrary::WriteRawStrip, tmsize_t{-1}, tif, strip, data, size);
}

tmsize_t TIFFScanlineSize(TIFF* tif) {
  return Pass(&TiffLibrary::ScanlineSize, tmsize_t{0}, tif);
}

uint64_t TIFFScanlineSize64(TIFF* tif) {
  return Pass(&TiffLibrary::ScanlineSize64, uint64_t{0}, tif);
}

uint64_t TIFFTileSize64(TIFF* tif) {
  return Pass(&TiffLibrary::TileSize64, uint64_t{0}, tif);
}

} // extern "C"
