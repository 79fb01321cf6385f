#include "app/serve/StationPage.h"

const std::string& StationPageHtml() {
  static const std::string strPage = "<!DOCTYPE html><html><head><title>Brimload station</title></head><body></body></html>";
  return strPage;
}
