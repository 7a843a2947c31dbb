// libtiff, loaded when the first fax document is read or written rather than with the core:
// libtiff and the codec libraries it links (JPEG, WebP, LERC, JBIG, deflate) are mapped,
// relocated and partly written by every process that links them, and most of the program's
// life has no fax in it. The functions the core calls are defined here under libtiff's own
// names and hand each call to the library, loaded privately on first use; when it cannot be
// loaded they answer as libtiff does for a file it cannot open (no handle, no options), so
// every caller reports the document as unreadable, and the reason is logged once.
#include "on_demand_log.h"

#include <tiffio.h>

#include <cstdarg>

namespace {

// Stands between the core and libtiff: each call the core makes by a libtiff name lands in a
// function below, which passes it on through Tiff(). The list names the library functions needed.
// A forwarder gives Pass the function's pointer type, its k_ name, the value to answer when the
// call cannot be made, and then the caller's arguments in order; PassVoid takes no such value. A
// new function needs both a list entry and a forwarder. The three variadic calls are the exception
// to matching names: they go to the library's va_list forms, so only those are listed.
#define VKX_TIFF_FUNCTIONS(X)                                                                      \
  X(TIFFClientOpenExt)                                                                             \
  X(TIFFClientdata)                                                                                \
  X(TIFFClose)                                                                                     \
  X(TIFFFdOpenExt)                                                                                 \
  X(TIFFFlush)                                                                                     \
  X(TIFFVGetField)                                                                                 \
  X(TIFFVGetFieldDefaulted)                                                                        \
  X(TIFFVSetField)                                                                                 \
  X(TIFFGetSizeProc)                                                                               \
  X(TIFFGetStrileByteCountWithErr)                                                                 \
  X(TIFFGetStrileOffsetWithErr)                                                                    \
  X(TIFFIsTiled)                                                                                   \
  X(TIFFNumberOfStrips)                                                                            \
  X(TIFFNumberOfTiles)                                                                             \
  X(TIFFOpenExt)                                                                                   \
  X(TIFFOpenOptionsAlloc)                                                                          \
  X(TIFFOpenOptionsFree)                                                                           \
  X(TIFFOpenOptionsSetErrorHandlerExtR)                                                            \
  X(TIFFOpenOptionsSetMaxSingleMemAlloc)                                                           \
  X(TIFFOpenOptionsSetWarningHandlerExtR)                                                          \
  X(TIFFRGBAImageBegin)                                                                            \
  X(TIFFRGBAImageEnd)                                                                              \
  X(TIFFRGBAImageGet)                                                                              \
  X(TIFFRGBAImageOK)                                                                               \
  X(TIFFReadDirectory)                                                                             \
  X(TIFFReadScanline)                                                                              \
  X(TIFFScanlineSize)                                                                              \
  X(TIFFScanlineSize64)                                                                            \
  X(TIFFSetDirectory)                                                                              \
  X(TIFFTileSize64)                                                                                \
  X(TIFFWriteDirectory)                                                                            \
  X(TIFFWriteRawStrip)                                                                             \
  X(TIFFWriteScanline)

// Debian 12's libtiff (4.5): the library these headers describe.
VKX_ON_DEMAND_LIBRARY(Tiff, "libtiff.so.6", VKX_TIFF_FUNCTIONS, vkx::LogNotLoaded("TIFF", "fax"))

} // namespace

extern "C" {

// The parameters must stay those of tiffio.h: with C linkage, a definition that differs from the
// header's declaration does not compile.
TIFF* TIFFOpenExt(const char* name, const char* mode, TIFFOpenOptions* options) {
  // The decltype only reads the type from the header and calls nothing. A plain TIFFOpenExt(...)
  // here would name this very function and recurse without end. The cast gives the null answer the
  // function's own return type; GetTiffDocumentInfo, for one, turns that null into -2.
  return Tiff().Pass<decltype(&::TIFFOpenExt)>(k_TIFFOpenExt, static_cast<TIFF*>(nullptr), name,
                                               mode, options);
}

// The descriptor comes first here, ahead of the name, unlike in the other two ways to open.
TIFF* TIFFFdOpenExt(int fd, const char* name, const char* mode, TIFFOpenOptions* options) {
  return Tiff().Pass<decltype(&::TIFFFdOpenExt)>(k_TIFFFdOpenExt, static_cast<TIFF*>(nullptr), fd,
                                                 name, mode, options);
}

// For documents reached through callbacks rather than a path or descriptor. `client` is handed
// back to each callback, so what it points to must outlive the returned handle.
TIFF* TIFFClientOpenExt(const char* name, const char* mode, thandle_t client,
                        TIFFReadWriteProc read, TIFFReadWriteProc write, TIFFSeekProc seek,
                        TIFFCloseProc close, TIFFSizeProc size, TIFFMapFileProc map,
                        TIFFUnmapFileProc unmap, TIFFOpenOptions* options) {
  // Read and write have the same type, as have plain pointers such as name and mode, so swapping
  // two of them here would compile and fail only at run time.
  return Tiff().Pass<decltype(&::TIFFClientOpenExt)>(
      k_TIFFClientOpenExt, static_cast<TIFF*>(nullptr), name, mode, client, read, write, seek,
      close, size, map, unmap, options);
}

// The options come from the library's own allocator and must go back through TIFFOpenOptionsFree,
// not free or delete.
TIFFOpenOptions* TIFFOpenOptionsAlloc(void) {
  return Tiff().Pass<decltype(&::TIFFOpenOptionsAlloc)>(k_TIFFOpenOptionsAlloc,
                                                        static_cast<TIFFOpenOptions*>(nullptr));
}

// libtiff copies what it needs from the options while opening, so they may be freed while the
// handle is still in use.
void TIFFOpenOptionsFree(TIFFOpenOptions* options) {
  Tiff().PassVoid<decltype(&::TIFFOpenOptionsFree)>(k_TIFFOpenOptionsFree, options);
}

// The limit is in bytes and applies to one allocation, not to their sum; libtiff takes 0 as no
// limit.
void TIFFOpenOptionsSetMaxSingleMemAlloc(TIFFOpenOptions* options, tmsize_t most) {
  Tiff().PassVoid<decltype(&::TIFFOpenOptionsSetMaxSingleMemAlloc)>(
      k_TIFFOpenOptionsSetMaxSingleMemAlloc, options, most);
}

// The handler and its data are copied into each handle opened with these options, so `data` must
// live until the last such handle is closed, not just until the options are freed.
void TIFFOpenOptionsSetErrorHandlerExtR(TIFFOpenOptions* options, TIFFErrorHandlerExtR handler,
                                        void* data) {
  Tiff().PassVoid<decltype(&::TIFFOpenOptionsSetErrorHandlerExtR)>(
      k_TIFFOpenOptionsSetErrorHandlerExtR, options, handler, data);
}

void TIFFOpenOptionsSetWarningHandlerExtR(TIFFOpenOptions* options, TIFFErrorHandlerExtR handler,
                                          void* data) {
  Tiff().PassVoid<decltype(&::TIFFOpenOptionsSetWarningHandlerExtR)>(
      k_TIFFOpenOptionsSetWarningHandlerExtR, options, handler, data);
}

// Closing also writes out pending data of a file opened for writing, and frees the handle; no
// other call may use it afterwards.
void TIFFClose(TIFF* tif) {
  Tiff().PassVoid<decltype(&::TIFFClose)>(k_TIFFClose, tif);
}

// 0 is libtiff's failure answer here, 1 its success.
int TIFFFlush(TIFF* tif) {
  return Tiff().Pass<decltype(&::TIFFFlush)>(k_TIFFFlush, 0, tif);
}

thandle_t TIFFClientdata(TIFF* tif) {
  return Tiff().Pass<decltype(&::TIFFClientdata)>(k_TIFFClientdata, static_cast<thandle_t>(nullptr),
                                                  tif);
}

TIFFSizeProc TIFFGetSizeProc(TIFF* tif) {
  return Tiff().Pass<decltype(&::TIFFGetSizeProc)>(k_TIFFGetSizeProc,
                                                   static_cast<TIFFSizeProc>(nullptr), tif);
}

// A C variadic function cannot hand its `...` to another one, so the arguments are gathered into a
// va_list and given to TIFFVGetField. On the answer 0 the caller's output variables are not to be
// relied on, which is why GetTiffDocumentInfo sets its pointer to null first and tests for 1.
int TIFFGetField(TIFF* tif, uint32_t tag, ...) {
  va_list arguments;
  va_start(arguments, tag);
  const int result =
      Tiff().Pass<decltype(&::TIFFVGetField)>(k_TIFFVGetField, 0, tif, tag, arguments);
  // The result is held in a variable because va_end must run in this function before it returns;
  // after the call the list may be used for nothing else.
  va_end(arguments);
  return result;
}

// Differs from TIFFGetField in that libtiff supplies the standard's default for a tag the file
// lacks, where there is one.
int TIFFGetFieldDefaulted(TIFF* tif, uint32_t tag, ...) {
  va_list arguments;
  va_start(arguments, tag);
  const int result = Tiff().Pass<decltype(&::TIFFVGetFieldDefaulted)>(k_TIFFVGetFieldDefaulted, 0,
                                                                      tif, tag, arguments);
  va_end(arguments);
  return result;
}

// The variable arguments carry no type check: each must have the type libtiff expects for the tag
// after the usual promotions, since the library reads them from the list by that type.
int TIFFSetField(TIFF* tif, uint32_t tag, ...) {
  va_list arguments;
  va_start(arguments, tag);
  const int result =
      Tiff().Pass<decltype(&::TIFFVSetField)>(k_TIFFVSetField, 0, tif, tag, arguments);
  va_end(arguments);
  return result;
}

// `strile` is the index of a strip or a tile, whichever the page uses. As 0 is also the answer on
// failure, libtiff reports through `error` which case it is.
uint64_t TIFFGetStrileOffsetWithErr(TIFF* tif, uint32_t strile, int* error) {
  return Tiff().Pass<decltype(&::TIFFGetStrileOffsetWithErr)>(k_TIFFGetStrileOffsetWithErr,
                                                              uint64_t{0}, tif, strile, error);
}

uint64_t TIFFGetStrileByteCountWithErr(TIFF* tif, uint32_t strile, int* error) {
  return Tiff().Pass<decltype(&::TIFFGetStrileByteCountWithErr)>(k_TIFFGetStrileByteCountWithErr,
                                                                 uint64_t{0}, tif, strile, error);
}

int TIFFIsTiled(TIFF* tif) {
  return Tiff().Pass<decltype(&::TIFFIsTiled)>(k_TIFFIsTiled, 0, tif);
}

// The answer 0 makes a loop over the strips run no rounds.
uint32_t TIFFNumberOfStrips(TIFF* tif) {
  return Tiff().Pass<decltype(&::TIFFNumberOfStrips)>(k_TIFFNumberOfStrips, uint32_t{0}, tif);
}

uint32_t TIFFNumberOfTiles(TIFF* tif) {
  return Tiff().Pass<decltype(&::TIFFNumberOfTiles)>(k_TIFFNumberOfTiles, uint32_t{0}, tif);
}

int TIFFRGBAImageOK(TIFF* tif, char reason[1024]) {
  return Tiff().Pass<decltype(&::TIFFRGBAImageOK)>(k_TIFFRGBAImageOK, 0, tif, reason);
}

// A successful begin has to be paired with TIFFRGBAImageEnd, which releases what was set up in
// `image`. A nonzero `stop` ends the decoding at the first read error.
int TIFFRGBAImageBegin(TIFFRGBAImage* image, TIFF* tif, int stop, char reason[1024]) {
  return Tiff().Pass<decltype(&::TIFFRGBAImageBegin)>(k_TIFFRGBAImageBegin, 0, image, tif, stop,
                                                      reason);
}

// The raster takes one 32-bit pixel per position: 1728 by 2200 needs 3,801,600 elements, or
// 15,206,400 bytes.
int TIFFRGBAImageGet(TIFFRGBAImage* image, uint32_t* raster, uint32_t width, uint32_t height) {
  return Tiff().Pass<decltype(&::TIFFRGBAImageGet)>(k_TIFFRGBAImageGet, 0, image, raster, width,
                                                    height);
}

void TIFFRGBAImageEnd(TIFFRGBAImage* image) {
  Tiff().PassVoid<decltype(&::TIFFRGBAImageEnd)>(k_TIFFRGBAImageEnd, image);
}

// 0 means both "no further page" and "failed", so a loop such as the one in GetTiffDocumentInfo
// ends on either.
int TIFFReadDirectory(TIFF* tif) {
  return Tiff().Pass<decltype(&::TIFFReadDirectory)>(k_TIFFReadDirectory, 0, tif);
}

// Directories count from 0, so the first page is 0.
int TIFFSetDirectory(TIFF* tif, tdir_t directory) {
  return Tiff().Pass<decltype(&::TIFFSetDirectory)>(k_TIFFSetDirectory, 0, tif, directory);
}

// Ends the current page; fields set afterwards belong to the next one.
int TIFFWriteDirectory(TIFF* tif) {
  return Tiff().Pass<decltype(&::TIFFWriteDirectory)>(k_TIFFWriteDirectory, 0, tif);
}

// The failure answer is -1, not 0, because that is how libtiff marks a failed scanline; callers
// testing for a negative result depend on it. `sample` matters only where the colour planes are
// stored separately.
int TIFFReadScanline(TIFF* tif, void* buffer, uint32_t row, uint16_t sample) {
  return Tiff().Pass<decltype(&::TIFFReadScanline)>(k_TIFFReadScanline, -1, tif, buffer, row,
                                                    sample);
}

int TIFFWriteScanline(TIFF* tif, void* buffer, uint32_t row, uint16_t sample) {
  return Tiff().Pass<decltype(&::TIFFWriteScanline)>(k_TIFFWriteScanline, -1, tif, buffer, row,
                                                     sample);
}

// Success is a byte count, so failure has to be -1; the braces give it the signed tmsize_t of the
// return type.
tmsize_t TIFFWriteRawStrip(TIFF* tif, uint32_t strip, void* data, tmsize_t size) {
  return Tiff().Pass<decltype(&::TIFFWriteRawStrip)>(k_TIFFWriteRawStrip, tmsize_t{-1}, tif, strip,
                                                     data, size);
}

// 0 is libtiff's own answer when the size cannot be worked out, so a caller must check for it
// before sizing a row buffer.
tmsize_t TIFFScanlineSize(TIFF* tif) {
  return Tiff().Pass<decltype(&::TIFFScanlineSize)>(k_TIFFScanlineSize, tmsize_t{0}, tif);
}

uint64_t TIFFScanlineSize64(TIFF* tif) {
  return Tiff().Pass<decltype(&::TIFFScanlineSize64)>(k_TIFFScanlineSize64, uint64_t{0}, tif);
}

uint64_t TIFFTileSize64(TIFF* tif) {
  return Tiff().Pass<decltype(&::TIFFTileSize64)>(k_TIFFTileSize64, uint64_t{0}, tif);
}

} // extern "C"
