// Entry 136: the page count and document name of a TIFF fax document.
#pragma once

namespace entries {

// 0 with the pages and the first non-empty DocumentName (269) of any page; -1 for a null
// argument or bufLength < 2; -2 when the file cannot be opened as TIFF.
int GetTiffDocumentInfo(const char* file, char* nameBuf, int bufLength, int* outPages);

} // namespace entries
