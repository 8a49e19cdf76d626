// The built-in data files of this folder, compiled in as text (see CMakeLists.txt).
#pragma once

#include <string_view>

namespace vx::webdata {
extern const std::string_view site_domains_json;
extern const std::string_view site_adapt_defaults_json;
extern const std::string_view blocked_hosts_txt;
extern const std::string_view home_sites_json;
} // namespace vx::webdata
