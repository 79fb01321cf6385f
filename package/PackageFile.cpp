#include "package/PackageFile.h"

#include <cstdio>
#include <chrono>
#include <mutex>
#include <thread>

#include "package/Package.h"

namespace {

// Names tried: temp5424, then temp5424.2 to temp5424.32.
constexpr int PACKAGE_NAME_COUNT = 32;
// Tries of one name against other runs that create or clear it at the same moment.
constexpr int PACKAGE_NAME_TRIES = 4;

struct CBuiltPackage {
  std::mutex m_mutex;
  CLockedFile m_file;
  bool m_bRemoved = true;
  std::thread::id m_builderThread;
};

// Never destroyed: an interruption during the exit still finds it whole.
CBuiltPackage& Built() {
  static CBuiltPackage* pBuilt = new CBuiltPackage;
  return *pBuilt;
}

// Formatted, not concatenated: g++ 12 at -O3 takes a string concatenation
// with std::to_string for an overlapping copy (-Wrestrict), which breaks the
// Release build.
std::string PackageName(int nNumber) {
  if (nNumber == 1) return PACKAGE_FILE_NAME;
  char szName[sizeof PACKAGE_FILE_NAME + 12];
  std::snprintf(szName, sizeof szName, "%s.%d", PACKAGE_FILE_NAME, nNumber);
  return szName;
}

}  // namespace

CLockedFile* CreatePackageFile(const std::string& strFolder, const std::vector<std::string>& images,
                               size_t nPathLimit) {
  CBuiltPackage& built = Built();
  // Held while creating, so that a removal from another thread sees either no
  // package or one that is registered; let go before a note on standard
  // error, which may block, since a second stop signal removes the package.
  std::unique_lock<std::mutex> lock(built.m_mutex);
  built.m_file.Close();  // an earlier build's in this process (tests build many); its name is left
  for (int nNumber = 1; nNumber <= PACKAGE_NAME_COUNT; ++nNumber) {
    const std::string strPath = strFolder + PackageName(nNumber);
    if (strPath.size() > nPathLimit) break;  // later names are longer still
    for (int nTry = 0; nTry < PACKAGE_NAME_TRIES; ++nTry) {
      const ELockedCreate eResult = built.m_file.Create(strPath);
      if (eResult == LOCKED_CREATED) {
        built.m_bRemoved = false;
        built.m_builderThread = std::this_thread::get_id();
        lock.unlock();
        if (nNumber > 1) {
          std::fprintf(stderr, "brimload: %s%s is taken; the package is %s\n", strFolder.c_str(), PACKAGE_FILE_NAME,
                       strPath.c_str());
        }
        return &built.m_file;
      }
      if (eResult == LOCKED_FAILED) return nullptr;
      if (eResult == LOCKED_NAME_TAKEN && !RemoveStaleFile(strPath, images)) break;
    }
  }
  lock.unlock();
  std::fprintf(stderr, "brimload: no package name is free in %s\n", strFolder.empty() ? "./" : strFolder.c_str());
  return nullptr;
}

namespace {

// Called with the package's lock held.
void RemoveLocked(CBuiltPackage& built) {
  if (!built.m_file.IsOpen()) return;
  if (!built.m_bRemoved) {
    built.m_file.Unlink();
    built.m_bRemoved = true;
  }
  // Only the builder's thread closes it: it may be writing through it still.
  if (std::this_thread::get_id() == built.m_builderThread) built.m_file.Close();
}

}  // namespace

void RemoveBuiltPackage() {
  CBuiltPackage& built = Built();
  std::lock_guard<std::mutex> lock(built.m_mutex);
  RemoveLocked(built);
}

void RemoveBuiltPackageWithin(int nWaitMs) {
  // Tried in steps rather than with a timed lock, which ThreadSanitizer
  // cannot follow; this runs once, at a second stop signal.
  constexpr int REMOVAL_STEP_MS = 10;
  CBuiltPackage& built = Built();
  std::unique_lock<std::mutex> lock(built.m_mutex, std::try_to_lock);
  for (int nWaited = 0; !lock.owns_lock() && nWaited < nWaitMs; nWaited += REMOVAL_STEP_MS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(REMOVAL_STEP_MS));
    lock.try_lock();
  }
  if (lock.owns_lock()) RemoveLocked(built);
}
