#include "planted_dlls.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace clocksync::testing {

namespace fs = std::filesystem;

PlantedDlls::PlantedDlls(const std::string& program, const std::string& plantedDll,
                         const std::vector<std::string>& names)
    : names_(names) {
    folder_ = (fs::temp_directory_path() / "clocksync-Downloads-XXXXXX").string();
    if (::mkdtemp(folder_.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for planted DLLs");
    }
    for (const std::string& name : names_) {
        fs::copy_file(plantedDll, fs::path(folder_) / (name + ".dll"));
    }
    program_ = (fs::path(folder_) / fs::path(program).filename()).string();
    fs::copy_file(program, program_);
}

PlantedDlls::~PlantedDlls() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::string PlantedDlls::nativeFirst() const {
    std::string entries;
    for (const std::string& name : names_) {
        entries += (entries.empty() ? "" : ";") + name + "=n,b";
    }
    return entries;
}

std::vector<std::string> PlantedDlls::loaded() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        if (entry.path().extension() == ".loaded") {
            names.push_back(entry.path().stem().string());
        }
    }
    return names;
}

}  // namespace clocksync::testing
