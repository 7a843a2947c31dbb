// Turns any TIFF document into the fax engine's page list: bilevel pages 1728 pixels wide at
// 200 x 200 dpi, 216 octets a row (least significant bit first, 1 white), at most 2286 rows.
// Pages are reduced to 8-bit grey, brought to 200 dpi, stamped with the watermark and footer
// images when asked (every page then has 2286 rows), dithered and packed; a 1-bit page that is
// already at fax resolution and not stamped is copied bit for bit.
#pragma once

#include <tiffio.h>

struct fax_list_node;

class TiffProcessor {
public:
  class ProgressHandler {
  public:
    virtual ~ProgressHandler() = default;
    // false asks the conversion to stop.
    virtual bool Progress(int total, int done) = 0;
  };

  // Pages wider or taller than this, or with more pixels in all, are refused: no fax page
  // comes from them, and they would only cost memory.
  static constexpr int kMaxWidth = 10368;
  static constexpr int kMaxHeight = 16384;
  static constexpr long kMaxPixels = 40L * 1000 * 1000;
  // More samples a pixel than colour with ink and alpha has: a scanline of thousands of samples
  // for every pixel is no page, only rows to decode and throw away.
  static constexpr int kMaxSamplesPerPixel = 8;

  // The page list, or null (the file does not open, a page is refused or the handler stopped).
  static fax_list_node* ProcessFile(const char* path, int* lineErrors, ProgressHandler* handler,
                                    int stampMode);
  static fax_list_node* Process(TIFF* tif, int* lineErrors, ProgressHandler* handler,
                                int stampMode);
  static void FreePages(fax_list_node* list);
};
