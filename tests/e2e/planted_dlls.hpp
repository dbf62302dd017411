#pragma once

#include <string>
#include <vector>

namespace clocksync::testing {

// Where a careless download leaves a program: beside DLLs named like system ones, with a current
// folder that holds them too. Each planted DLL (tests/windows/planted_dll.c) leaves a file named
// after itself with ".loaded" added when something loads it. Both folders go with the object.
class PlantedDlls {
  public:
    PlantedDlls(const std::string& program, const std::string& plantedDll,
                const std::vector<std::string>& names);
    ~PlantedDlls();
    PlantedDlls(const PlantedDlls&) = delete;
    PlantedDlls& operator=(const PlantedDlls&) = delete;

    const std::string& program() const { return program_; }  // the copy beside the DLLs
    const std::string& currentFolder() const { return currentFolder_; }
    // WINEDLLOVERRIDES entries that make Wine prefer a DLL file to its own, as Windows' loader
    // takes a DLL from the program's folder first.
    std::string nativeFirst() const;
    // The planted DLLs that were loaded, by path.
    std::vector<std::string> loaded() const;

  private:
    std::string root_;
    std::string program_;
    std::string currentFolder_;
    std::vector<std::string> names_;
};

}  // namespace clocksync::testing
