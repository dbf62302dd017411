#pragma once

#include <string>
#include <vector>

namespace clocksync::testing {

// Where a careless download leaves a program: in a folder beside DLLs named like system ones. Each
// planted DLL (tests/windows/planted_dll.c) leaves a file named after itself with ".loaded" added
// when something loads it. The folder goes with the object.
class PlantedDlls {
  public:
    PlantedDlls(const std::string& program, const std::string& plantedDll,
                const std::vector<std::string>& names);
    ~PlantedDlls();
    PlantedDlls(const PlantedDlls&) = delete;
    PlantedDlls& operator=(const PlantedDlls&) = delete;

    const std::string& folder() const { return folder_; }
    const std::string& program() const { return program_; }  // the copy beside the DLLs
    // WINEDLLOVERRIDES entries that make Wine prefer a DLL file to its own, as Windows' loader
    // takes a DLL from the program's folder first.
    std::string nativeFirst() const;
    // The names of the planted DLLs that were loaded.
    std::vector<std::string> loaded() const;

  private:
    std::string folder_;
    std::string program_;
    std::vector<std::string> names_;
};

}  // namespace clocksync::testing
