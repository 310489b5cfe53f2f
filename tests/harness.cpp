#include "harness.h"

namespace test {

std::string exe(const std::string& name) { return simpc::find_program(std::string(TEST_DOS_DIR) + "/" + name + ".exe"); }

std::unique_ptr<simpc::Simulation> run(const std::string& program, const nlohmann::json& scenario,
                                       const std::string& tail)
{
    auto sim = std::make_unique<simpc::Simulation>(scenario);
    sim->run(exe(program), tail);
    return sim;
}

nlohmann::json drive(uint16_t free_clusters, uint16_t sectors_per_cluster, uint16_t bytes_per_sector)
{
    return {{"free_clusters", free_clusters},
            {"sectors_per_cluster", sectors_per_cluster},
            {"bytes_per_sector", bytes_per_sector},
            {"total_clusters", 65000}};
}

}  // namespace test
