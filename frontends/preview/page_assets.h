// The page's files, compiled in: the server reads nothing from disk.
#pragma once

#include <string_view>

namespace mosset::preview {

struct PageAsset {
  std::string_view path;         // as requested: "/", "/page.js"
  std::string_view contentType;  // with charset
  std::string_view body;
};

// Every file of the page; the first is the page itself.
const PageAsset* PageAssets(std::size_t& count);

}  // namespace mosset::preview
