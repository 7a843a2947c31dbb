// libFuzzer target for the readers of outside TIFF documents: every input is written as a file
// and handed to the document information entry and to the preparation of pages for sending,
// and decoded from memory as a watermark image.
#include "fax_page_images.h"
#include "tiff_document_info.h"
#include "tiff_processor.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) {
    return 0;
  }
  static const std::string path = "/tmp/vkx_tiff_fuzz_" + std::to_string(getpid()) + ".tif";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    return 0;
  }
  if (size) {
    std::fwrite(data, 1, size, f);
  }
  std::fclose(f);
  char name[32];
  int pages = 0;
  entries::GetTiffDocumentInfo(path.c_str(), name, sizeof name, &pages);
  int errors = 0;
  TiffProcessor::FreePages(TiffProcessor::ProcessFile(path.c_str(), &errors, nullptr, 0));
  std::remove(path.c_str());

  std::vector<uint8_t> blob(4 + size);
  const auto length = static_cast<uint32_t>(size);
  std::memcpy(blob.data(), &length, 4);
  if (size) {
    std::memcpy(blob.data() + 4, data, size);
  }
  SetFaxWatermarkImage(blob.data());
  if (const auto image = GetFaxWatermarkImage()) {
    // Every sample of every row is read: what the sanitizers watch.
    volatile unsigned sum = 0;
    for (int r = 0; r < image->rowCount(); ++r) {
      for (int i = 0; i < image->rowSize(); ++i) {
        sum = sum + image->RowAt(r)[i];
      }
    }
  }
  return 0;
}
