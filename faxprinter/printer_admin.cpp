#include "printer_admin.h"

#include <cups/cups.h>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vkx::faxprinter {

namespace {

std::string PrinterUri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                   "/printers/%s", name.c_str());
  return uri;
}

std::string LastCupsError(const char* what) {
  const char* text = cupsLastErrorString();
  return std::string(what) + ": " + (text != nullptr ? text : "unknown error");
}

// Sends `request` (consumed) and checks the answer; `fileName` is attached when given.
bool Send(ipp_t* request, const char* resource, const char* fileName, const char* what,
          std::string& error) {
  ipp_t* response = fileName != nullptr
                        ? cupsDoFileRequest(CUPS_HTTP_DEFAULT, request, resource, fileName)
                        : cupsDoRequest(CUPS_HTTP_DEFAULT, request, resource);
  const bool ok = response != nullptr && cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
  if (!ok) {
    error = LastCupsError(what);
  }
  ippDelete(response);
  return ok;
}

// The names of the scheduler's policies, or false when it cannot be asked.
bool SchedulerPolicies(const std::string& printerUri, std::vector<std::string>& policies,
                       std::string& error) {
  static const char* const kAttrs[] = {"printer-op-policy-supported"};
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri.c_str());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                kAttrs);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response == nullptr || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    error = LastCupsError("cannot read the scheduler's policies");
    ippDelete(response);
    return false;
  }
  policies.clear();
  if (ipp_attribute_t* a =
          ippFindAttribute(response, "printer-op-policy-supported", IPP_TAG_NAME)) {
    for (int i = 0; i < ippGetCount(a); ++i) {
      if (const char* value = ippGetString(a, i, nullptr)) {
        policies.emplace_back(value);
      }
    }
  }
  ippDelete(response);
  return true;
}

// Puts the printer under kFaxPrinterPolicy; a scheduler that has no such policy leaves it under
// its own, with `warning` set.
bool PutUnderPolicy(const std::string& name, std::string& error, std::string& warning) {
  const std::string uri = PrinterUri(name);
  std::vector<std::string> policies;
  if (!SchedulerPolicies(uri, policies, error)) {
    return false;
  }
  if (std::find(policies.begin(), policies.end(), kFaxPrinterPolicy) == policies.end()) {
    warning = std::string("the scheduler has no \"") + kFaxPrinterPolicy +
              "\" policy: it does not check whose fax jobs are whose, and any local user can "
              "print a fax into another user's fax folder";
    return true;
  }
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-op-policy", nullptr,
               kFaxPrinterPolicy);
  return Send(request, "/admin/", nullptr, "cannot set the fax printer's policy", error);
}

} // namespace

bool FindFaxPrinters(std::vector<std::string>& names, std::string& error) {
  names.clear();
  static const char* const kAttrs[] = {"printer-name", "printer-make-and-model"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                kAttrs);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response == nullptr) {
    error = LastCupsError("cannot list the printers");
    return false;
  }
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
    ippDelete(response); // no printers at all
    return true;
  }
  if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    error = LastCupsError("cannot list the printers");
    ippDelete(response);
    return false;
  }
  std::string name;
  std::string model;
  auto flush = [&] {
    if (!name.empty() && strcasecmp(model.c_str(), kFaxDriverName) == 0) {
      names.push_back(name);
    }
    name.clear();
    model.clear();
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr;
       a = ippNextAttribute(response)) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) {
      flush();
      continue;
    }
    const char* attrName = ippGetName(a);
    if (attrName == nullptr) {
      continue;
    }
    const char* value = ippGetString(a, 0, nullptr);
    if (std::string(attrName) == "printer-name" && ippGetValueTag(a) == IPP_TAG_NAME) {
      name = value != nullptr ? value : "";
    } else if (std::string(attrName) == "printer-make-and-model" &&
               ippGetValueTag(a) == IPP_TAG_TEXT) {
      model = value != nullptr ? value : "";
    }
  }
  flush();
  ippDelete(response);
  return true;
}

bool InstallFaxPrinter(const std::string& ppdPath, std::string& error, std::string& warning) {
  warning.clear();
  std::vector<std::string> existing;
  if (!FindFaxPrinters(existing, error)) {
    return false;
  }
  if (!existing.empty()) {
    // The fax driver is in use already; a second printer is not added, but a printer added
    // before jobs were checked is put under the policy.
    for (const std::string& name : existing) {
      if (!PutUnderPolicy(name, error, warning)) {
        return false;
      }
    }
    return true;
  }
  // The scheduler would only say that a file is missing, not which.
  if (access(ppdPath.c_str(), R_OK) != 0) {
    error = "cannot add the fax printer: " + ppdPath + ": " + std::strerror(errno);
    return false;
  }
  const std::string uri = PrinterUri(kFaxPrinterName);
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, kFaxDeviceUri);
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, kFaxPrinterInfo);
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr, "");
  ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
  ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
  if (!Send(request, "/admin/", ppdPath.c_str(), "cannot add the fax printer", error)) {
    return false;
  }
  if (!PutUnderPolicy(kFaxPrinterName, error, warning)) {
    return false;
  }
  // The scheduler keeps a new printer stopped until it is enabled.
  request = ippNewRequest(IPP_OP_RESUME_PRINTER);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return Send(request, "/admin/", nullptr, "cannot enable the fax printer", error);
}

bool UninstallFaxPrinter(std::string& error) {
  std::vector<std::string> names;
  if (!FindFaxPrinters(names, error)) {
    return false;
  }
  bool ok = true;
  for (const std::string& name : names) {
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_DELETE_PRINTER);
    const std::string uri = PrinterUri(name);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    std::string one;
    if (!Send(request, "/admin/", nullptr, ("cannot delete " + name).c_str(), one)) {
      error = one;
      ok = false;
    }
  }
  return ok;
}

} // namespace vkx::faxprinter
