#pragma once
#include <optional>
#include <string>

namespace padload {

inline constexpr const char* kAccessKeyword = " halvcom";
inline constexpr const char* kAccessKeywordQuiet = "qhalvcom";
inline constexpr const char* kFactoryKeyword = " halvnew";
inline constexpr const char* kFactoryKeywordQuiet = "qhalvnew";
inline constexpr const char* kLoaderKeyword = "loadimage";
inline constexpr const char* kFactoryLoaderKeyword = "oxkrnvngr";

// What the program name and the command line ask of one run. The image
// check adds the switches the image implies; from then on they hold for
// every box of the run unchanged (what is decided for one box lives in its
// BoxRun).
struct RunSettings {
  int portNumber = 1;
  std::optional<std::string> imagePath;
  std::string accessKeyword = kAccessKeyword;
  std::string loaderKeyword = kLoaderKeyword;
  bool autoMode = true;
  bool sendKeyword = true;
  bool slowKeyword = false;
  bool syncExchange = false;
  bool grantedMode = false;
  bool hardwareHandshake = true;
  bool evenParity = false;
  bool packetLoader = false;
  bool patchFlag = false;
  bool compressedFlag = false;
  bool compressHere = false;
  bool satelliteMode = false;
  bool fastPoll = false;
  bool factorySettings = false;
  bool beepAtEnd = false;
  bool loopMode = false;
};

}  // namespace padload
