#include "platform/ServiceNotify.h"

// Windows has no such manager here: a station tells nothing.
CServiceNotify::CServiceNotify() = default;
void CServiceNotify::Tell(const std::string&) const {}
void CServiceNotify::Ready() const {}
void CServiceNotify::Alive() const {}
void CServiceNotify::Status(const std::string&) const {}
void CServiceNotify::Stopping() const {}
