// The filter reads the rest of the system through the data layer only, so that a flight
// replayed from its records feeds it everything it read: none of its sources includes a
// sensor, vehicle, link or ground-station header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The project headers a filter source may include. The earth-field tables are a fixed
// function of the position, so a replay that feeds the same positions reads the same field.
const char *const ALLOWED[] = {"core/", "board/hal/", "estimation/ekf3/", "estimation/dal/",
                               "sensors/compass/declination.h"};

// The project includes of `text` that the filter may not have.
std::vector<std::string> forbidden_includes(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t hash = line.find_first_not_of(" \t");
        if (hash == std::string::npos || line.compare(hash, 8, "#include") != 0) {
            continue;
        }
        const size_t open = line.find('"');
        if (open == std::string::npos) {
            continue;  // a system header
        }
        const std::string path = line.substr(open + 1, line.find('"', open + 1) - open - 1);
        bool allowed = path.find("_links.h") == std::string::npos;
        if (allowed) {
            allowed = false;
            for (const char *prefix : ALLOWED) {
                allowed |= path.rfind(prefix, 0) == 0;
            }
        }
        if (!allowed) {
            out.push_back(path);
        }
    }
    return out;
}

TEST(FilterIncludes, TheCheckFindsWhatTheFilterMayNotRead)
{
    struct Case {
        const char *source;
        std::vector<std::string> found;
    } cases[] = {
        {"#include \"estimation/dal/dal.h\"\n#include <math.h>\n#include \"core/math/vector3.h\"\n", {}},
        {"#include \"sensors/gps/gps.h\"\n", {"sensors/gps/gps.h"}},
        {"  #include \"vehicle/raviri.h\" // x\n", {"vehicle/raviri.h"}},
        {"#include \"estimation/ahrs/ahrs.h\"\n#include \"gcs/gcs.h\"\n", {"estimation/ahrs/ahrs.h", "gcs/gcs.h"}},
        {"#include \"estimation/dal/dal_links.h\"\n", {"estimation/dal/dal_links.h"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(forbidden_includes(c.source), c.found) << c.source;
    }
}

TEST(FilterIncludes, TheFiltersSourcesReadOnlyTheDataLayer)
{
    const std::filesystem::path dir = std::filesystem::path(RAVIRI_SOURCE_DIR) / "estimation" / "ekf3";
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") {
            continue;
        }
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(forbidden_includes(text.str()), std::vector<std::string>{}) << entry.path();
        files++;
    }
    EXPECT_GT(files, 4u);
}

}  // namespace
