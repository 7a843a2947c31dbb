// libFuzzer target for the address book's readers: the first byte chooses "addressbook.conf"
// (read into a list that is then written and read back) or a CSV import (imported, exported and
// imported again).
#include "address_book_file.h"
#include "fuzz_program.h"

using namespace vkx::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Program& program = fuzz::TheProgram();
  if (size == 0) {
    return 0;
  }
  const bool csv = data[0] & 1;
  ++data;
  --size;
  TAddressList list;
  if (csv) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    TAddressBookFile::ImportCsv(text, list);
    TAddressList again;
    TAddressBookFile::ImportCsv(TAddressBookFile::ExportCsv(list), again);
    return 0;
  }
  TAddressBookFile file;
  const QString path = program.Write("addressbook.conf", data, size);
  if (file.Load(path, list) == TAddressBookFile::TLoadResult::Loaded) {
    const QString copy = QDir(program.home.path()).filePath(QStringLiteral("copy.conf"));
    if (file.Save(copy, list)) {
      TAddressList again;
      TAddressBookFile().Load(copy, again);
    }
  }
  // A malformed file is copied aside: the copies go with the input.
  for (const QFileInfo& kept : QDir(program.home.path()).entryInfoList(QDir::Files)) {
    QFile::remove(kept.absoluteFilePath());
  }
  return 0;
}
