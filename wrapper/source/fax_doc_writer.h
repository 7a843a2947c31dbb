// The writer of one received fax document: the stream hands over each page's T.4 data as it
// arrived, a thread of the writer's own decodes the pages and writes them as one multi-page
// TIFF, one directory a page: 1-bit CCITT Group 3 (mode 0, and every mode but 1), or in mode 1
// 8-bit grey (LZW) stamped with the watermark and footer images at the page's resolution.
//
// The document is written under a temporary name beside the final one and gets its final name
// only when it is complete; a document that ended early keeps the pages received so far under
// the final name with "_failed" before the extension, so that nothing half-received looks like a
// whole fax. The final name is never an existing file: when it is taken a counter is added.
#pragma once

#include "fax_media.h"
#include "fax_page_image.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ApplEventQueue;

// One received page: its T.4 octets as they arrived (first bit in the least significant
// position) and the coding and resolution the sender announced.
struct G3Page {
  G3Page(bool twoDimensional, int resolutionIndex, int pageIndex);
  std::vector<std::uint8_t> data;
  bool twoDimensional;
  int resolutionIndex;
  int pageIndex;
  int width;
  float xResolution;
  float yResolution;
  int nominalRows;
};

// The geometry of a T.30 resolution index (0 to 10); other indexes give index 0's.
struct FaxResolution {
  const char* name;
  int width;
  float xDpi;
  float yDpi;
  int nominalRows;
};
const FaxResolution& FaxResolutionFor(int index);

// One page decoded into bilevel rows (most significant bit first, 1 black).
struct DecodedFaxPage {
  int width = 0;
  std::vector<std::vector<std::uint8_t>> rows;
  int badRows = 0;
  int longestBadRun = 0;
};

// Decodes the T.4 data of a page. A row that fails to decode is replaced by the last good one
// and counted. Pages wider than the widest fax page or with more rows than the tallest are cut
// to those limits. False when nothing could be decoded at all.
bool DecodeG3Page(const G3Page& page, DecodedFaxPage& out);

class FaxDocumentWriter final : public FaxDocWriter {
public:
  FaxDocumentWriter(ApplEventQueue* queue, std::string fileName, int mode, int callId);
  ~FaxDocumentWriter() override;

  int StartThread() override;
  void Finish() override;
  void EndOfDocument(bool complete) override;
  // Queues a page; the writer owns it from here on.
  void AddPage(std::unique_ptr<G3Page> page);

  // The file the document ended in (empty until it is closed, or when none was written).
  std::string WrittenFile() const;
  int PagesWritten() const { return pagesWritten_.load(); }

private:
  void Run();
  bool OpenFile();
  bool WritePage(const G3Page& page, const DecodedFaxPage& decoded);
  bool WriteGreyRows(void* tiff, const G3Page& page, const DecodedFaxPage& decoded, int rows);
  // A slot image at the page's resolution: the image itself, or a copy scaled to it (kept in
  // `scaled` for the following pages).
  static const FaxPageImage* Stamp(const std::shared_ptr<const FaxPageImage>& slot,
                                   std::unique_ptr<FaxPageImage>& scaled, float xres, float yres);
  // Closes the file and gives it its final name; false when that failed.
  bool CloseFile(bool complete);
  void DiscardFile();
  void Post(int type, int value);

  ApplEventQueue* queue_;
  std::string fileName_;
  std::string tempName_;
  std::string writtenFile_;
  int mode_;
  int callId_;
  void* tiff_ = nullptr; // TIFF*
  bool writeFailed_ = false;
  bool stampsTaken_ = false;
  std::shared_ptr<const FaxPageImage> watermark_;
  std::shared_ptr<const FaxPageImage> footer_;
  std::unique_ptr<FaxPageImage> scaledWatermark_;
  std::unique_ptr<FaxPageImage> scaledFooter_;
  std::atomic<int> pagesWritten_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<G3Page>> pages_;
  bool endOfDocument_ = false;
  bool complete_ = false;
  bool shutdown_ = false;
  bool detached_ = false;
  bool finished_ = false;
  std::thread thread_;
};
