// The export table of a PE image (a DLL), read as GNU ld reads it when a
// DLL is named among a link's inputs: the DLL's own name, and each exported
// name with whether it names data. Pure: bytes in, names out, every offset
// checked against the bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pe {

struct dll_export {
  std::string_view name;
  bool data = false;  // its address lies in .data, .rdata or .bss
};

struct export_table {
  uint16_t machine = 0;
  std::string_view dll_name;
  std::vector<dll_export> exports;
};

// Whether the bytes begin like a PE image ("MZ" and a PE header where its
// DOS header says).
bool is_image(std::string_view bytes);

// Reads the image's export table (an image without one exports nothing).
// False, with the reason, when the image or its table does not hold
// together.
bool read_exports(std::string_view bytes, export_table& out, std::string& error);

}  // namespace pe
