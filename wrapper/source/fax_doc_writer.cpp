#include "fax_doc_writer.h"

#include "appl_event_queue.h"
#include "fax_page_images.h"
#include "log.h"

#include <tiffio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kLog = "fax";
// The tallest page kept: longer data is cut here (a page of unlimited length at the finest
// resolution would otherwise hold the whole stream in memory as rows).
constexpr int kMaxRows = 16384;
constexpr int kMaxWidth = 10368;
constexpr const char* kSoftware = "www.mervak.com";

const FaxResolution kResolutions[] = {
    {"UNKNOWN", 1728, 200, 100, 1143},  {"R15_0", 1728, 200, 100, 1143},
    {"R15_1", 1728, 200, 200, 2286},    {"R41_1", 1728, 200, 400, 4572},
    {"R42_1", 2592, 300, 300, 3429},    {"R43_1", 3456, 400, 400, 4572},
    {"R105_1", 5184, 600, 600, 6858},   {"R106_1", 10368, 1200, 1200, 13716},
    {"R107_1", 2592, 300, 600, 6858},   {"R108_1", 3456, 400, 800, 9144},
    {"R109_1", 5184, 600, 1200, 13716},
};

int LogTiffMessage(TIFF*, void* complaints, const char* module, const char* format, va_list args) {
  if (complaints) {
    ++*static_cast<int*>(complaints);
  }
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  VKX_DEBUG(kLog, "FaxDocWriter: " << (module ? module : "") << ": " << text);
  return 1;
}

struct OptionsFreer {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using TiffOptions = std::unique_ptr<TIFFOpenOptions, OptionsFreer>;

// libtiff's messages go to the core log; `complaints`, when given, counts them (the Group 3
// decoder reports a damaged row this way while still handing over a row).
TiffOptions QuietOptions(int* complaints = nullptr) {
  TiffOptions options(TIFFOpenOptionsAlloc());
  if (options) {
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &LogTiffMessage, complaints);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &LogTiffMessage, complaints);
  }
  return options;
}

// A TIFF file held in a growing byte buffer, for libtiff's client interface.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  toff_t position = 0;

  static tmsize_t Read(thandle_t h, void* out, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (size <= 0 || f->position >= f->bytes.size()) {
      return 0;
    }
    const auto n = std::min<toff_t>(static_cast<toff_t>(size), f->bytes.size() - f->position);
    std::memcpy(out, f->bytes.data() + f->position, n);
    f->position += n;
    return static_cast<tmsize_t>(n);
  }
  static tmsize_t Write(thandle_t h, void* in, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (size <= 0) {
      return 0;
    }
    const toff_t end = f->position + static_cast<toff_t>(size);
    if (end > f->bytes.size()) {
      f->bytes.resize(end);
    }
    std::memcpy(f->bytes.data() + f->position, in, static_cast<std::size_t>(size));
    f->position = end;
    return size;
  }
  static toff_t Seek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
      base = static_cast<std::int64_t>(f->position);
    } else if (whence == SEEK_END) {
      base = static_cast<std::int64_t>(f->bytes.size());
    }
    const std::int64_t target = base + static_cast<std::int64_t>(offset);
    f->position = target < 0 ? 0 : static_cast<toff_t>(target);
    return f->position;
  }
  static int Close(thandle_t) { return 0; }
  static toff_t Size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
  static int Map(thandle_t, void**, toff_t*) { return 0; }
  static void Unmap(thandle_t, void*, toff_t) {}

  TIFF* Open(const char* mode, int* complaints = nullptr) {
    position = 0;
    TiffOptions options = QuietOptions(complaints);
    return TIFFClientOpenExt("(vokira)", mode, this, &Read, &Write, &Seek, &Close, &Size, &Map,
                             &Unmap, options.get());
  }
};

bool BitAt(const std::vector<std::uint8_t>& data, std::size_t bit) {
  return (data[bit / 8] >> (bit % 8)) & 1;
}

// Rows in T.4 data: every end-of-line code (eleven or more zeros, then a one) that is followed
// by coded data before the next one, up to the end-of-page sequence (EOLs with nothing between
// them).
int CountRows(const std::vector<std::uint8_t>& data, bool twoD) {
  const std::size_t bits = data.size() * 8;
  int rows = 0;
  int zeros = 0;
  bool inLine = false; // an EOL was seen
  bool lineHasData = false;
  std::size_t skip = 0; // the tag bit after an EOL in two-dimensional coding
  for (std::size_t i = 0; i < bits; ++i) {
    const bool one = BitAt(data, i);
    if (skip > 0) {
      --skip;
      continue;
    }
    if (!one) {
      ++zeros;
      continue;
    }
    if (zeros >= 11) {
      if (inLine && lineHasData) {
        ++rows;
      } else if (inLine) {
        // Two EOLs with nothing between: the end of the page (RTC). What follows it is the
        // modem's tail, not rows.
        return std::min(rows, kMaxRows);
      }
      inLine = true;
      lineHasData = false;
      skip = twoD ? 1 : 0;
    } else if (inLine) {
      lineHasData = true;
    }
    zeros = 0;
  }
  if (inLine && lineHasData) {
    ++rows;
  }
  return std::min(rows, kMaxRows);
}

} // namespace

const FaxResolution& FaxResolutionFor(int index) {
  if (index < 0 || index > 10) {
    index = 0;
  }
  return kResolutions[index];
}

G3Page::G3Page(bool twoD, int resolution, int index)
    : twoDimensional(twoD), resolutionIndex(resolution), pageIndex(index) {
  const FaxResolution& r = FaxResolutionFor(resolution);
  width = r.width;
  xResolution = r.xDpi;
  yResolution = r.yDpi;
  nominalRows = r.nominalRows;
  data.reserve(131072);
}

bool DecodeG3Page(const G3Page& page, DecodedFaxPage& out) {
  out = DecodedFaxPage{};
  if (page.data.empty() || page.width <= 0 || page.width > kMaxWidth) {
    return false;
  }
  const int rows = CountRows(page.data, page.twoDimensional);
  if (rows == 0) {
    return false;
  }
  MemoryFile file;
  TIFF* tif = file.Open("w");
  if (!tif) {
    return false;
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rows));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
  TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, page.twoDimensional ? GROUP3OPT_2DENCODING : 0);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rows));
  std::vector<std::uint8_t> raw = page.data;
  const bool wrote = TIFFWriteRawStrip(tif, 0, raw.data(), static_cast<tmsize_t>(raw.size())) >= 0;
  TIFFClose(tif);
  if (!wrote) {
    return false;
  }
  int complaints = 0;
  tif = file.Open("r", &complaints);
  if (!tif) {
    return false;
  }
  const std::size_t rowBytes = static_cast<std::size_t>((page.width + 7) / 8);
  if (static_cast<std::size_t>(TIFFScanlineSize(tif)) != rowBytes) {
    TIFFClose(tif);
    return false;
  }
  out.width = page.width;
  std::vector<std::uint8_t> lastGood(rowBytes, 0);
  std::vector<std::uint8_t> row(rowBytes, 0);
  int run = 0;
  for (int r = 0; r < rows; ++r) {
    std::fill(row.begin(), row.end(), 0);
    complaints = 0;
    if (TIFFReadScanline(tif, row.data(), static_cast<std::uint32_t>(r), 0) == 1 &&
        complaints == 0) {
      out.longestBadRun = std::max(out.longestBadRun, run);
      run = 0;
      lastGood = row;
      out.rows.push_back(row);
    } else {
      ++out.badRows;
      ++run;
      out.rows.push_back(lastGood);
    }
  }
  out.longestBadRun = std::max(out.longestBadRun, run);
  TIFFClose(tif);
  return true;
}

FaxDocumentWriter::FaxDocumentWriter(ApplEventQueue* queue, std::string fileName, int mode,
                                     int callId)
    : queue_(queue), fileName_(std::move(fileName)), mode_(mode), callId_(callId) {}

FaxDocumentWriter::~FaxDocumentWriter() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
  DiscardFile();
}

int FaxDocumentWriter::StartThread() {
  if (thread_.joinable()) {
    return -2;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception& e) {
    VKX_ERR(kLog, "FaxDocWriter::Start: " << e.what());
    return -2;
  }
  return 0;
}

void FaxDocumentWriter::AddPage(std::unique_ptr<G3Page> page) {
  if (!page) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pages_.push_back(std::move(page));
  }
  wake_.notify_all();
}

void FaxDocumentWriter::EndOfDocument(bool complete) {
  {
    std::lock_guard lock(mutex_);
    endOfDocument_ = true;
    complete_ = complete;
  }
  wake_.notify_all();
}

void FaxDocumentWriter::Finish() {
  std::unique_lock lock(mutex_);
  if (finished_ || !thread_.joinable()) {
    // The document is already complete; the call's hang-up event, which the call leaves to the
    // writer, still has to come.
    lock.unlock();
    Post(static_cast<int>(ApplMessageType::MsgCallHangup), 16);
    delete this;
    return;
  }
  // The call goes away while the document is still coming: the writer completes what it has
  // and frees itself.
  detached_ = true;
  if (!endOfDocument_) {
    endOfDocument_ = true;
    complete_ = false;
  }
  thread_.detach();
  wake_.notify_all();
}

std::string FaxDocumentWriter::WrittenFile() const {
  std::lock_guard lock(mutex_);
  return writtenFile_;
}

void FaxDocumentWriter::Post(int type, int value) {
  if (!queue_) {
    return;
  }
  if (sMessageData_tag* m = NewMessage(static_cast<ApplMessageType>(type))) {
    m->w[2] = callId_;
    m->w[4] = value;
    queue_->PostMessage(m);
  }
}

bool FaxDocumentWriter::OpenFile() {
  if (tiff_ || writeFailed_) {
    return tiff_ != nullptr;
  }
  std::string pattern = fileName_ + ".XXXXXX.part";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemps(name.data(), 5);
  if (fd < 0) {
    VKX_ERR(kLog, "FaxDocWriter: cannot create " << pattern << ": " << std::strerror(errno));
    writeFailed_ = true;
    return false;
  }
  tempName_ = name.data();
  TiffOptions options = QuietOptions();
  TIFF* tif = TIFFFdOpenExt(fd, tempName_.c_str(), "w", options.get());
  if (!tif) {
    close(fd);
    unlink(tempName_.c_str());
    tempName_.clear();
    writeFailed_ = true;
    return false;
  }
  tiff_ = tif;
  return true;
}

const FaxPageImage* FaxDocumentWriter::Stamp(const std::shared_ptr<const FaxPageImage>& slot,
                                             std::unique_ptr<FaxPageImage>& scaled, float xres,
                                             float yres) {
  if (std::fabs(slot->xResolution() - xres) <= FLT_EPSILON &&
      std::fabs(slot->yResolution() - yres) <= FLT_EPSILON) {
    return slot.get();
  }
  if (!scaled || std::fabs(scaled->xResolution() - xres) > FLT_EPSILON ||
      std::fabs(scaled->yResolution() - yres) > FLT_EPSILON) {
    scaled = slot->ScaledTo(xres, yres);
  }
  // A copy that cannot be made leaves the image at its own size rather than unstamped.
  return scaled ? scaled.get() : slot.get();
}

bool FaxDocumentWriter::WriteGreyRows(void* handle, const G3Page& page,
                                      const DecodedFaxPage& decoded, int rows) {
  auto* tif = static_cast<TIFF*>(handle);
  if (!stampsTaken_) {
    stampsTaken_ = true;
    watermark_ = GetFaxWatermarkImage();
    footer_ = GetFaxFooterImage();
    if (!watermark_ || !footer_ || watermark_->pixelType() != FaxPageImage::kGrey ||
        footer_->pixelType() != FaxPageImage::kGreyAlpha) {
      // The page is still written, only without the stamps.
      VKX_WARN(kLog, "FaxDocWriter: no watermark and footer images, grey pages are not stamped");
      watermark_.reset();
      footer_.reset();
    }
  }
  const FaxPageImage* watermark = nullptr;
  const FaxPageImage* footer = nullptr;
  if (watermark_ && footer_) {
    watermark = Stamp(watermark_, scaledWatermark_, page.xResolution, page.yResolution);
    footer = Stamp(footer_, scaledFooter_, page.xResolution, page.yResolution);
  }
  // Row by row, so that a grey page never needs more memory than one row.
  std::vector<std::uint8_t> line(static_cast<std::size_t>(decoded.width), 255);
  for (int r = 0; r < rows; ++r) {
    if (r < static_cast<int>(decoded.rows.size())) {
      const std::vector<std::uint8_t>& bits = decoded.rows[static_cast<std::size_t>(r)];
      for (int x = 0; x < decoded.width; ++x) {
        line[static_cast<std::size_t>(x)] =
            G3ExpandedByte(bits[static_cast<std::size_t>(x / 8)])[x % 8];
      }
    } else {
      std::fill(line.begin(), line.end(), 255);
    }
    if (watermark && footer) {
      StampFaxRow(line.data(), decoded.width, r, rows, *watermark, *footer);
    }
    if (TIFFWriteScanline(tif, line.data(), static_cast<std::uint32_t>(r), 0) < 0) {
      return false;
    }
  }
  return true;
}

bool FaxDocumentWriter::WritePage(const G3Page& page, const DecodedFaxPage& decoded) {
  if (!OpenFile()) {
    return false;
  }
  auto* tif = static_cast<TIFF*>(tiff_);
  const bool grey = mode_ == 1;
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(decoded.width));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, grey ? 8 : 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, grey ? COMPRESSION_LZW : COMPRESSION_CCITTFAX3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  if (!grey) {
    TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);
    TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_CLASSF);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFFu);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (!grey) {
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  }
  TIFFSetField(tif, TIFFTAG_SOFTWARE, kSoftware);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, page.xResolution);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, page.yResolution);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(pagesWritten_.load()),
               static_cast<std::uint16_t>(0));
  // Short pages are padded with white rows to the nominal length of their resolution.
  const int rows = std::max(static_cast<int>(decoded.rows.size()), page.nominalRows);
  if (grey) {
    if (!WriteGreyRows(tif, page, decoded, rows)) {
      writeFailed_ = true;
      return false;
    }
  } else {
    const std::size_t rowBytes = static_cast<std::size_t>((decoded.width + 7) / 8);
    std::vector<std::uint8_t> line(rowBytes, 0);
    for (int r = 0; r < rows; ++r) {
      if (r < static_cast<int>(decoded.rows.size())) {
        line = decoded.rows[static_cast<std::size_t>(r)];
      } else {
        std::fill(line.begin(), line.end(), 0);
      }
      if (TIFFWriteScanline(tif, line.data(), static_cast<std::uint32_t>(r), 0) < 0) {
        writeFailed_ = true;
        return false;
      }
    }
  }
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rows));
  if (!grey) {
    TIFFSetField(tif, TIFFTAG_BADFAXLINES, static_cast<std::uint32_t>(decoded.badRows));
    TIFFSetField(tif, TIFFTAG_CLEANFAXDATA, static_cast<std::uint16_t>(decoded.badRows ? 1 : 0));
    TIFFSetField(tif, TIFFTAG_CONSECUTIVEBADFAXLINES,
                 static_cast<std::uint32_t>(decoded.longestBadRun));
  }
  if (!TIFFWriteDirectory(tif)) {
    writeFailed_ = true;
    return false;
  }
  ++pagesWritten_;
  return true;
}

void FaxDocumentWriter::DiscardFile() {
  if (tiff_) {
    TIFFClose(static_cast<TIFF*>(tiff_));
    tiff_ = nullptr;
  }
  if (!tempName_.empty()) {
    unlink(tempName_.c_str());
    tempName_.clear();
  }
}

bool FaxDocumentWriter::CloseFile(bool complete) {
  if (!tiff_) {
    return false;
  }
  TIFF* tif = static_cast<TIFF*>(tiff_);
  tiff_ = nullptr;
  // TIFFClose reports no error of its own: flush explicitly first.
  const bool flushed = TIFFFlush(tif) == 1;
  TIFFClose(tif);
  if (!flushed || writeFailed_) {
    unlink(tempName_.c_str());
    tempName_.clear();
    return false;
  }
  std::string stem = fileName_;
  std::string extension;
  const std::size_t dot = stem.find_last_of('.');
  const std::size_t slash = stem.find_last_of('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    extension = stem.substr(dot);
    stem.resize(dot);
  }
  if (!complete) {
    stem += "_failed";
  }
  // Never over an existing file: a second fax within the same second gets a counter.
  for (int n = 1; n < 1000; ++n) {
    const std::string target =
        n == 1 ? stem + extension : stem + "-" + std::to_string(n) + extension;
    if (link(tempName_.c_str(), target.c_str()) == 0) {
      unlink(tempName_.c_str());
      tempName_.clear();
      std::lock_guard lock(mutex_);
      writtenFile_ = target;
      return true;
    }
    if (errno != EEXIST) {
      VKX_ERR(kLog, "FaxDocWriter: cannot name " << target << ": " << std::strerror(errno));
      break;
    }
  }
  unlink(tempName_.c_str());
  tempName_.clear();
  return false;
}

void FaxDocumentWriter::Run() {
  bool complete = false;
  bool anyPage = false;
  int dropped = 0;
  for (;;) {
    std::unique_ptr<G3Page> page;
    bool end = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(100),
                     [&] { return shutdown_ || endOfDocument_ || !pages_.empty(); });
      if (shutdown_) {
        break;
      }
      if (!pages_.empty()) {
        page = std::move(pages_.front());
        pages_.pop_front();
      } else if (endOfDocument_) {
        end = true;
        complete = complete_;
      }
    }
    if (end) {
      break;
    }
    if (!page || page->data.empty()) {
      continue;
    }
    anyPage = true;
    DecodedFaxPage decoded;
    if (!DecodeG3Page(*page, decoded)) {
      // A page that cannot be decoded at all is reported, never passed over in silence.
      ++dropped;
      VKX_WARN(kLog, "FaxDocWriter: page " << page->pageIndex + 1 << " could not be decoded");
      continue;
    }
    VKX_DEBUG(kLog, "FaxDocWriter: page " << page->pageIndex + 1 << " "
                                          << FaxResolutionFor(page->resolutionIndex).name << " "
                                          << decoded.rows.size() << " rows, " << decoded.badRows
                                          << " bad");
    if (!WritePage(*page, decoded)) {
      VKX_ERR(kLog, "FaxDocWriter: page " << page->pageIndex + 1 << " could not be written");
    }
  }
  bool shutdown;
  {
    std::lock_guard lock(mutex_);
    shutdown = shutdown_;
  }
  bool ok = false;
  if (!shutdown) {
    const bool whole = complete && dropped == 0 && !writeFailed_;
    const bool named = CloseFile(whole);
    ok = whole && named && anyPage;
  } else {
    DiscardFile();
  }
  if (ok) {
    Post(static_cast<int>(ApplMessageType::MsgFaxDone), 0);
  } else {
    VKX_WARN(kLog, "FaxDocWriter: the document did not arrive whole (" << pagesWritten_.load()
                                                                       << " pages kept)");
    Post(static_cast<int>(ApplMessageType::MsgFaxError), -2);
  }
  bool selfDelete = false;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    selfDelete = detached_;
  }
  if (selfDelete) {
    Post(static_cast<int>(ApplMessageType::MsgCallHangup), 16);
    delete this;
  }
}
