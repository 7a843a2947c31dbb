// libFuzzer target for the configuration reader: any document is read as "Mervak.conf" through
// every section reader (accounts, codecs, provisioning and the rest), then written back and read
// once more, so that values the readers took in are also passed through the writers.
#include "account_system.h"
#include "config_file.h"
#include "fuzz_program.h"

using namespace vkx::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Program& program = fuzz::TheProgram();
  TNimbaloOptions options(*program.globals);
  options.SetDefaults();
  const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (!options.OpenDocument(text)) {
    return 0;
  }
  // The accounts of one input replace those of the one before.
  options.LoadSections(true, true, true);
  const QString path = QDir(program.home.path()).filePath(QStringLiteral("Mervak.conf"));
  QFile::remove(path);
  if (options.SaveToFile(path)) {
    TNimbaloOptions again(*program.globals);
    again.SetDefaults();
    again.LoadFromFile(path);
  }
  return 0;
}
