// Adds and removes the fax printer on the CUPS server that the CUPS library is set to use
// (CUPS_SERVER, client.conf or the local scheduler).
#pragma once

#include <string>
#include <vector>

namespace vkx::faxprinter {

inline constexpr const char* kFaxPrinterName = "Mervak_Print_to_Fax"; // CUPS names hold no blanks
inline constexpr const char* kFaxPrinterInfo = "Mervak Print to Fax";
inline constexpr const char* kFaxDriverName = "Mervak Print to Fax"; // the PPD's model name
inline constexpr const char* kFaxDeviceUri = "mervakfax:/";

// The printers whose driver (make and model) is the fax driver. False when the server cannot
// be asked.
bool FindFaxPrinters(std::vector<std::string>& names, std::string& error);

// Adds the fax printer with `ppdPath`, enabled and accepting jobs, unless a printer already uses
// the fax driver. False with `error` on any failure.
bool InstallFaxPrinter(const std::string& ppdPath, std::string& error);

// Deletes every printer that uses the fax driver. False when they cannot be listed or one
// cannot be deleted.
bool UninstallFaxPrinter(std::string& error);

} // namespace vkx::faxprinter
