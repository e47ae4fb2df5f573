#pragma once
// The programs the end-to-end tests run, where the build put them.

#include <string>

namespace padload::test {

inline const std::string kBinaryDir = PADLOAD_BINARY_DIR;
inline const std::string kUpdate = kBinaryDir + "/update";
inline const std::string kBoxsim = kBinaryDir + "/tools/boxsim/boxsim";
inline const std::string kPadtool = kBinaryDir + "/tools/padtool/padtool";
inline const std::string kPadstation = kBinaryDir + "/tools/padstation/padstation";

}  // namespace padload::test
