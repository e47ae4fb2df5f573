#pragma once
#include <span>
#include <string_view>

namespace padstation {

// A file of the page, built into the program (the page needs nothing from
// elsewhere: it works without internet).
struct PageAsset {
  const char* path;  // "/index.html"
  const char* type;  // its content type
  std::string_view body;
};

std::span<const PageAsset> pageAssets();

}  // namespace padstation
