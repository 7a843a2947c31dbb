// Hands a finished fax file to the printing user: into that user's "newfax" folder under the
// program's data folder, written under a hidden temporary name and renamed when complete, so the
// program watching the folder never sees half a file.
#pragma once

#include <cstdint>
#include <string>

namespace vkx::faxprinter {

// "<data home>/Mervak/newfax": the folder the program lists as prepared faxes.
std::string NewfaxFolder(const std::string& dataHome);

// The fax file's name: the time in 100-ns steps since 1601 as two hexadecimal words (the high
// one without leading zeros, the low one as eight digits), the job id and ".vkf". No part of
// it comes from the job's title.
std::string FaxFileName(std::uint64_t ticks100ns, unsigned long jobId);
std::uint64_t FaxFileTicksNow();

// Copies everything readable from `in` into a new fax file in the newfax folder below
// `dataHome`, creating the folders (mode 0700) when missing. Returns the file's path, or an
// empty text with `error` set; nothing stays behind on failure. An empty input makes no file
// (an empty text with no error). Never replaces an existing file.
std::string DeliverFaxFile(int in, const std::string& dataHome, unsigned long jobId,
                           std::string& error);

} // namespace vkx::faxprinter
