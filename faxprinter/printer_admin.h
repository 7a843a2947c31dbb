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

// The scheduler's policy the fax printer runs under. The backend, run by the scheduler as root,
// writes each job into the home folder of the user the job names; with the scheduler's default
// policy that name is whatever the printing client says ("lp -U"), so any local user could put
// documents into another user's fax folder. Under this policy every job's user is checked (a
// local client by its socket's credentials, without a password).
inline constexpr const char* kFaxPrinterPolicy = "authenticated";

// Adds the fax printer with `ppdPath`, enabled and accepting jobs, under kFaxPrinterPolicy,
// unless a printer already uses the fax driver; such a printer is put under the policy. A
// scheduler without that policy gets the printer all the same, with `warning` saying why jobs
// are not checked. False with `error` on any failure.
bool InstallFaxPrinter(const std::string& ppdPath, std::string& error, std::string& warning);

// Deletes every printer that uses the fax driver. False when they cannot be listed or one
// cannot be deleted.
bool UninstallFaxPrinter(std::string& error);

} // namespace vkx::faxprinter
