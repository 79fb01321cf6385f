#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The fuzzer's bytes taken apart in order: numbers, choices and byte runs.
// Past the end everything reads as zero or empty, so that every input means
// something and a short one means a small case.
class CFuzzInput {
 public:
  CFuzzInput(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}

  bool Empty() const { return m_nAt >= m_nSize; }
  size_t Left() const { return m_nAt < m_nSize ? m_nSize - m_nAt : 0; }

  uint8_t Byte() { return m_nAt < m_nSize ? m_pData[m_nAt++] : 0; }
  uint16_t Le16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t Le32() { return static_cast<uint32_t>(Le16()) | (static_cast<uint32_t>(Le16()) << 16); }
  bool Bool() { return (Byte() & 1) != 0; }
  // 0 to nCount - 1.
  size_t Choice(size_t nCount) { return nCount == 0 ? 0 : Byte() % nCount; }

  // nCount bytes, fewer when the input ends first.
  std::vector<uint8_t> Bytes(size_t nCount) {
    const size_t n = nCount < Left() ? nCount : Left();
    std::vector<uint8_t> bytes(m_pData + m_nAt, m_pData + m_nAt + n);
    m_nAt += n;
    return bytes;
  }
  // A run with its length in front: one byte, or 0xFF and two more for up to 65535.
  std::vector<uint8_t> Run() {
    size_t n = Byte();
    if (n == 0xFF) n = Le16();
    return Bytes(n);
  }
  std::string Text() {
    const std::vector<uint8_t> bytes = Run();
    return std::string(bytes.begin(), bytes.end());
  }
  // Everything that is left.
  std::vector<uint8_t> Rest() { return Bytes(Left()); }

 private:
  const uint8_t* m_pData;
  size_t m_nSize;
  size_t m_nAt = 0;
};
