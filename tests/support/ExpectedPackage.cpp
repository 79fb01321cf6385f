/*
 * Writes each image as length, byte sum, data and zero padding, then puts a 12-byte header with
 * the length and byte sum of all that in front.
 */
#include "support/ExpectedPackage.h"

#include <algorithm>

#include "protocol/LittleEndian.h"

std::vector<uint8_t> ExpectedPackage(const std::vector<std::vector<uint8_t>>& images) {
  std::vector<uint8_t> body;
  for (const std::vector<uint8_t>& image : images) {
    size_t nPad = image.size() % 4;
    uint8_t abField[4];
    StoreLe32(abField, static_cast<uint32_t>(image.size() + nPad));
    body.insert(body.end(), abField, abField + 4);
    uint32_t nSum = 0;
    for (uint8_t b : image) nSum += b;
    StoreLe32(abField, nSum);
    body.insert(body.end(), abField, abField + 4);
    body.insert(body.end(), image.begin(), image.end());
    body.insert(body.end(), nPad, 0);
  }
  // Runs over the images' length and sum fields too: one image 1, 2, 3, 4 has sum 10, but the body
  // sum is 4 + 10 + 10 = 24.
  uint32_t nBodySum = 0;
  for (uint8_t b : body) nBodySum += b;
  // Sized whole first: inserting after 12 bytes trips g++ 12's bounds warning.
  std::vector<uint8_t> package(12 + body.size());
  StoreLe32(package.data(), 1);
  StoreLe32(package.data() + 4, static_cast<uint32_t>(body.size()));
  StoreLe32(package.data() + 8, nBodySum);
  std::copy(body.begin(), body.end(), package.begin() + 12);
  return package;
}
