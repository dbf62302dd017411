#include "name_service_paths.hpp"

#include <cstdlib>
#include <string_view>

namespace clocksync::platform {

std::vector<std::string> loaderPathFolders() {
    std::vector<std::string> folders;
    const char* set = ::secure_getenv("LD_LIBRARY_PATH");
    for (std::string_view left = set != nullptr ? set : ""; !left.empty();) {
        const auto end = left.find_first_of(":;");
        const std::string_view folder = left.substr(0, end);
        left = end == std::string_view::npos ? std::string_view{} : left.substr(end + 1);
        if (folder.starts_with('/')) {
            folders.emplace_back(folder);
        }
    }
    return folders;
}

}  // namespace clocksync::platform
