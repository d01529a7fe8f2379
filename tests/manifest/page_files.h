#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace lumra::manifest::testing {

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file under `folder` by its page key ("/" + relative path), with its
// bytes; empty when the folder does not exist.
inline std::map<std::string, std::vector<std::uint8_t>> source_pages(const std::filesystem::path& folder) {
  std::map<std::string, std::vector<std::uint8_t>> pages;
  if (!std::filesystem::is_directory(folder)) return pages;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    pages["/" + entry.path().lexically_relative(folder).generic_string()] = read_bytes(entry.path());
  }
  return pages;
}

}  // namespace lumra::manifest::testing
