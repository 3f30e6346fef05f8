// Dump text in the layout that the object dumper writes with "-rh".
#pragma once

#include <string>
#include <vector>

// The head of one object's part of the dump.
inline std::string object_head(const std::string& path) {
  return "\n" + path + ":     file format pe-i386\n\nSections:\nIdx Name          Size      VMA       LMA       File off  Algn\n";
}

inline std::string table_line(int index, const std::string& name, const std::string& size = "00000010") {
  return "  " + std::to_string(index) + " " + name + " " + size +
         "  00000000  00000000  00000154  2**4\n                  CONTENTS, ALLOC, LOAD, READONLY, CODE\n";
}

inline std::string block(const std::string& section, const std::vector<std::string>& symbols) {
  std::string out = "RELOCATION RECORDS FOR [" + section + "]:\nOFFSET   TYPE              VALUE\n";
  for (const std::string& s : symbols) out += "00000006 dir32             " + s + "\n";
  return out + "\n\n";
}
