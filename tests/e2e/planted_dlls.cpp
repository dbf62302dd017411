#include "planted_dlls.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace clocksync::testing {

namespace fs = std::filesystem;

PlantedDlls::PlantedDlls(const std::string& program, const std::string& plantedDll,
                         const std::vector<std::string>& names)
    : names_(names) {
    std::string folder = (fs::temp_directory_path() / "clocksync-planted-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for planted DLLs");
    }
    root_ = folder;
    const fs::path downloads = fs::path(root_) / "Downloads";
    const fs::path current = fs::path(root_) / "current";
    for (const fs::path& where : {downloads, current}) {
        fs::create_directory(where);
        for (const std::string& name : names_) {
            fs::copy_file(plantedDll, where / (name + ".dll"));
        }
    }
    program_ = (downloads / fs::path(program).filename()).string();
    fs::copy_file(program, program_);
    currentFolder_ = current.string();
}

PlantedDlls::~PlantedDlls() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string PlantedDlls::nativeFirst() const {
    std::string entries;
    for (const std::string& name : names_) {
        entries += (entries.empty() ? "" : ";") + name + "=n,b";
    }
    return entries;
}

std::vector<std::string> PlantedDlls::loaded() const {
    std::vector<std::string> marks;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        if (entry.path().extension() == ".loaded") {
            marks.push_back(entry.path().parent_path().filename().string() + "/" +
                            entry.path().stem().string());
        }
    }
    return marks;
}

}  // namespace clocksync::testing
