// A small program for the framework's tests that need real processes.
//
//   framework_test_helper single-instance FOLDER OUT_FILE [ARGS...]
//     Builds an app with the single-instance plug-in (instance "test-app" in
//     FOLDER). The first instance prints "first" and runs; each later start
//     it gets is appended to OUT_FILE as one JSON line {"argv","cwd"}; a later
//     start whose last argument is "--quit" ends it. A later start ends with 0.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "framework/single_instance.h"

using namespace zelmar::framework;

int main(int argc, char** argv)
{
    if (argc < 4 || std::string(argv[1]) != "single-instance") {
        std::fprintf(stderr, "usage: %s single-instance FOLDER OUT_FILE [ARGS...]\n", argv[0]);
        return 2;
    }
    std::string folder = argv[2];
    std::string out_file = argv[3];

    auto handler = [out_file](AppHandle& app, std::vector<std::string> later, std::string cwd) {
        {
            std::ofstream out(out_file, std::ios::app);
            out << nlohmann::json{{"argv", later}, {"cwd", cwd}, {"on_main", app.is_main_thread()}}.dump() << "\n";
        }
        if (!later.empty() && later.back() == "--quit")
            app.exit(0);
    };
    Context context;
    context.identifier = "be.zelmar.desktop";
    auto built = AppBuilder()
                     .plugin(std::make_shared<SingleInstance>(handler, SingleInstanceOptions{.folder = folder,
                                                                                             .name = "test-app"}))
                     .build(std::make_shared<headless::HeadlessBackend>(), std::move(context));
    if (!built) {
        std::fprintf(stderr, "error while building: %s\n", built.error().text.c_str());
        return 101;
    }
    std::printf("first\n");
    std::fflush(stdout);
    return built->run();
}
