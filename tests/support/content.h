#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace lumra::testing_support {

// File contents that steer the container's compression decision: random bytes never pay
// for gzip, text always does, a PNG signature forbids the trial, and text followed by
// random bytes makes later chunks grow under gzip once chunk 0 chose it.
enum class Content { Random, Compressible, PngPrefixed, CompressibleThenRandom };

inline std::string content_name(Content content) {
  switch (content) {
    case Content::Random:
      return "random";
    case Content::Compressible:
      return "compressible";
    case Content::PngPrefixed:
      return "png";
    case Content::CompressibleThenRandom:
      return "compressible_then_random";
  }
  return {};
}

inline std::vector<std::uint8_t> random_content(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

inline std::vector<std::uint8_t> text_content(std::size_t size) {
  std::string text;
  for (std::size_t line = 0; text.size() < size; ++line) {
    text += "entry " + std::to_string(line % 1000) + ": the same few words again\n";
  }
  return std::vector<std::uint8_t>(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

// `chunk_size` is where CompressibleThenRandom turns random.
inline std::vector<std::uint8_t> make_content(Content content, std::size_t size,
                                              std::size_t chunk_size) {
  switch (content) {
    case Content::Random:
      return random_content(size, 7);
    case Content::Compressible:
      return text_content(size);
    case Content::PngPrefixed: {
      std::vector<std::uint8_t> bytes = text_content(size);
      const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
      std::copy_n(signature, std::min(size, sizeof signature), bytes.begin());
      return bytes;
    }
    case Content::CompressibleThenRandom: {
      std::vector<std::uint8_t> bytes = text_content(std::min(size, chunk_size));
      const std::vector<std::uint8_t> rest = random_content(size - bytes.size(), 11);
      bytes.insert(bytes.end(), rest.begin(), rest.end());
      return bytes;
    }
  }
  return {};
}

inline constexpr Content kAllContents[] = {Content::Random, Content::Compressible,
                                           Content::PngPrefixed, Content::CompressibleThenRandom};

struct SizeCase {
  std::string name;
  std::size_t size;
};

// File sizes around the chunk boundaries: nothing, one byte, either side of one chunk,
// and two chunks and a bit.
inline std::vector<SizeCase> boundary_sizes(std::size_t chunk_size) {
  return {{"empty", 0},
          {"one_byte", 1},
          {"chunk_minus_1", chunk_size - 1},
          {"chunk", chunk_size},
          {"chunk_plus_1", chunk_size + 1},
          {"two_chunks_and_some", 2 * chunk_size + 12'345}};
}

// How GoogleTest shows the parameters in its messages.
inline void PrintTo(const SizeCase& size_case, std::ostream* out) {
  *out << size_case.name;
}
inline void PrintTo(Content content, std::ostream* out) {
  *out << content_name(content);
}

// Test names for the parameters (SizeCase, Content).
struct SizeAndContentName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return std::get<0>(info.param).name + "_" + content_name(std::get<1>(info.param));
  }
};

}  // namespace lumra::testing_support
