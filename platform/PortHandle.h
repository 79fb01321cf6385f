#pragma once

// What the link holds as its open port: a serial line or a USB HID device.
// The link's port kind tells which one it is.
class CPortHandle {
 public:
  virtual ~CPortHandle() = default;
};
